/*
 * Picks the scripted behaviour for a request and keeps the requests received, with RouteMatches as
 * the key test for both. Take tries the rules in the order added; one that is used up, does not
 * match or loses its draw leaves the request to the next. A record gets its status later, through
 * the index that Add returned. Each object guards its state with its own mutex and hands out
 * copies.
 */
#include "standin/script.h"

#include <algorithm>
#include <cctype>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::standin {
namespace {

bool MatchesPattern(std::string_view pattern, std::string_view text) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    // A text shorter than the prefix gives substr only itself and so compares unequal; a lone "*"
    // leaves an empty prefix, which matches everything.
    return text.substr(0, pattern.size()) == pattern;
  }
  return pattern == text;
}

}  // namespace

bool RouteMatches(std::string_view key, std::string_view method, std::string_view path) {
  const std::size_t blank = key.find(' ');
  if (blank == std::string_view::npos) {
    // A gRPC method name; it never names an HTTP request.
    return method.empty() && MatchesPattern(key, path);
  }
  if (method.empty()) return false;
  const std::string_view key_method = key.substr(0, blank);
  if (key_method != "*" && key_method != method) return false;
  return MatchesPattern(key.substr(blank + 1), path);
}

Scripts::Scripts() : random_(std::random_device()()) {}

void Scripts::Seed(std::uint64_t seed) {
  MutexLock lock(mu_);
  random_.seed(seed);
}

void Scripts::Add(std::string route, Behaviour behaviour) {
  MutexLock lock(mu_);
  rules_.push_back({std::move(route), std::move(behaviour)});
}

void Scripts::Clear() {
  MutexLock lock(mu_);
  rules_.clear();
}

std::optional<Behaviour> Scripts::Take(std::string_view method, std::string_view path) {
  MutexLock lock(mu_);
  for (auto& rule : rules_) {
    if (rule.behaviour.times == 0 || !RouteMatches(rule.route, method, path)) continue;
    // Draws lie in [0, 1), so with the strict comparison a share of 0 never applies, while a share
    // of 1 skips the draw and leaves the random sequence untouched.
    if (rule.behaviour.share < 1.0 &&
        !(std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rule.behaviour.share)) {
      continue;
    }
    if (rule.behaviour.times > 0) --rule.behaviour.times;
    return rule.behaviour;
  }
  return std::nullopt;
}

std::string RequestRecord::Header(std::string_view name) const {
  auto it = headers.find(strutil::ToLower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string RequestRecord::Route() const { return method.empty() ? path : method + " " + path; }

std::size_t RequestLog::Add(RequestRecord record) {
  if (record.body.size() > kMaxBody) record.body.resize(kMaxBody);
  MutexLock lock(mu_);
  records_.push_back(std::move(record));
  return offset_ + records_.size() - 1;
}

void RequestLog::SetStatus(std::size_t index, int status) {
  MutexLock lock(mu_);
  // The lower bound is tested first because the unsigned subtraction would wrap for an index from
  // before a Clear.
  if (index >= offset_ && index - offset_ < records_.size()) {
    records_[index - offset_].status = status;
  }
}

std::vector<RequestRecord> RequestLog::All() const {
  MutexLock lock(mu_);
  return records_;
}

std::vector<RequestRecord> RequestLog::Matching(std::string_view route) const {
  MutexLock lock(mu_);
  std::vector<RequestRecord> out;
  for (const auto& r : records_) {
    if (RouteMatches(route, r.method, r.path)) out.push_back(r);
  }
  return out;
}

void RequestLog::Clear() {
  MutexLock lock(mu_);
  // After three records are cleared the next Add returns 3, not 0, so an old index cannot reach a
  // new record.
  offset_ += records_.size();
  records_.clear();
}

}  // namespace vantora::standin
