/*
 * Serializes a Profile, either as gzipped profile.proto bytes or as plain text, resolving code
 * addresses to function, file and line on the way. Encode hands the profile to a fresh Builder,
 * which walks the samples once, gives strings, functions and locations their ids on first use,
 * appends the encoded records to separate buffers and joins these with the string table at the
 * end. Addresses go through one process-wide Symbolizer, whose mutex guards the libdwfl session
 * that threads share. Builder has no lock and does not reset its buffers, so one instance is good
 * for one Build.
 */
#include "commons/pkg/profiler/profile.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/utils/ziputil/gzip.h"

namespace vantora::profiler {
namespace {

// A name that is not a mangled C++ one, such as main, fails to demangle and comes back as it was.
// Null becomes an empty string, which callers read as unknown.
std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : name;
  // __cxa_demangle allocates its result with malloc, so it goes back through free once copied;
  // freeing null after a failure does nothing.
  std::free(demangled);
  return out;
}

struct FrameInfo {
  std::string function;
  std::string file;
  std::int64_t line = 0;
};

// The process's modules as libdwfl reports them; refreshed when an address
// falls outside every known module (a library loaded since).
class Symbolizer {
 public:
  static Symbolizer& Get() {
    // Never destroyed, so a lookup made while static objects are being torn down still finds a
    // live object.
    static auto* s = new Symbolizer;
    return *s;
  }

  // Holds the lock through the whole lookup, because the module and its strings belong to the
  // session, which another thread's Refresh would end. The result owns copies of the texts; what
  // is not found stays empty or 0.
  FrameInfo Lookup(std::uintptr_t address) {
    MutexLock lock(mu_);
    Dwfl_Module* module = Module(address);
    FrameInfo info;
    if (module == nullptr) return info;
    const auto pc = static_cast<Dwarf_Addr>(address);
    info.function = Demangle(dwfl_module_addrname(module, pc));
    if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
      int number = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
        info.file = file;
        info.line = number;
      }
    }
    return info;
  }

 private:
  Dwfl_Module* Module(std::uintptr_t address) REQUIRES(mu_) {
    if (dwfl_ == nullptr) Refresh();
    Dwfl_Module* module = dwfl_ ? dwfl_addrmodule(dwfl_, address) : nullptr;
    // One miss buys one reload; the flag then holds further ones back until some address resolves
    // again. Without it a stack of unknown addresses would reread the modules for each frame.
    if (module == nullptr && !refreshed_for_miss_) {
      refreshed_for_miss_ = true;
      Refresh();
      module = dwfl_ ? dwfl_addrmodule(dwfl_, address) : nullptr;
    }
    if (module != nullptr) refreshed_for_miss_ = false;
    return module;
  }

  void Refresh() REQUIRES(mu_) {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
    dwfl_ = dwfl_begin(&callbacks_);
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
      return;
    }
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }

  Mutex mu_;  // libdwfl is not thread-safe
  // libdwfl keeps a pointer to this table for the life of the session, so it has to live as long
  // as dwfl_.
  Dwfl_Callbacks callbacks_{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                            nullptr};
  Dwfl* dwfl_ GUARDED_BY(mu_) = nullptr;
  bool refreshed_for_miss_ GUARDED_BY(mu_) = false;
};

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::string file;
};

// The executable mappings of files, from /proc/self/maps.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    // Keeps executable mappings with an absolute path: "r-xp" has its x at index 2, while
    // anonymous memory has no path and [vdso] starts with a bracket.
    if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path[0] != '/') continue;
    Mapping m;
    const auto dash = range.find('-');
    // The numbers are hexadecimal without a prefix: a range of 1000-3000 gives start 4096 and
    // limit 12288.
    m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    m.limit = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    m.offset = std::strtoull(offset.c_str(), nullptr, 16);
    m.file = path;
    out.push_back(std::move(m));
  }
  return out;
}

// Protocol Buffers wire format, just what profile.proto needs.
class Message {
 public:
  // Writes seven bits at a time, lowest first, with the top bit set on each byte but the last: 300
  // becomes 0xAC 0x02.
  void Varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  // The field number sits above three bits of wire type: field 5 with type 2 gives 5 * 8 + 2 = 42.
  void Tag(int field, int wire) { Varint(static_cast<std::uint64_t>(field) << 3 | wire); }
  // Zero is what a reader assumes for an absent field, so it is left out. A negative value is
  // written as its unsigned 64-bit pattern and takes ten bytes.
  void Int(int field, std::int64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(static_cast<std::uint64_t>(v));
  }
  void Bool(int field, bool v) { Int(field, v ? 1 : 0); }
  void Bytes(int field, std::string_view bytes) {
    Tag(field, 2);
    Varint(bytes.size());
    out_ += bytes;
  }
  // Unlike Int, this writes zeros, since a value's position tells which sample type it belongs to.
  // An empty list writes nothing.
  void Packed(int field, const std::vector<std::uint64_t>& values) {
    if (values.empty()) return;
    Message inner;
    for (auto v : values) inner.Varint(v);
    Bytes(field, inner.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

class Builder {
 public:
  std::int64_t String(const std::string& s) {
    auto [it, added] = strings_.try_emplace(s, static_cast<std::int64_t>(table_.size()));
    if (added) table_.push_back(s);
    return it->second;
  }

  std::string Build(const Profile& p) {
    // profile.proto requires entry 0 of the string table to be the empty string, so this must come
    // before any other text.
    String("");
    Message m;
    for (const auto& t : p.sample_types) m.Bytes(1, ValueTypeMessage(t));
    // Has to precede the samples, as LocationId looks addresses up in it.
    mappings_ = ReadMappings();
    for (const auto& s : p.samples) {
      Message sample;
      std::vector<std::uint64_t> ids;
      for (std::size_t i = 0; i < s.stack.size(); ++i)
        ids.push_back(LocationId(s.stack[i], i == 0));
      // The stack runs innermost first, so the id appended last is the outermost frame.
      if (!s.pseudo_frame.empty()) ids.push_back(PseudoLocationId(s.pseudo_frame));
      sample.Packed(1, ids);
      std::vector<std::uint64_t> values;
      for (auto v : s.values) values.push_back(static_cast<std::uint64_t>(v));
      sample.Packed(2, values);
      for (const auto& [key, value] : s.labels) {
        Message label;
        label.Int(1, String(key));
        label.Int(2, String(value));
        sample.Bytes(3, label.str());
      }
      samples_ += Field(2, sample.str());
    }
    std::string out = m.str() + samples_;
    for (std::size_t i = 0; i < mappings_.size(); ++i) {
      // Ids are positions plus one and are not renumbered: if just the third mapping was hit, it
      // is written alone with id 3.
      if (!used_mappings_.count(i + 1)) continue;
      const Mapping& mp = mappings_[i];
      Message mapping;
      mapping.Int(1, static_cast<std::int64_t>(i + 1));
      mapping.Int(2, static_cast<std::int64_t>(mp.start));
      mapping.Int(3, static_cast<std::int64_t>(mp.limit));
      mapping.Int(4, static_cast<std::int64_t>(mp.offset));
      mapping.Int(5, String(mp.file));
      // These flags say that functions, file names and line numbers are filled in already, so a
      // reader need not look for the binary.
      mapping.Bool(7, true);
      mapping.Bool(8, true);
      mapping.Bool(9, true);
      out += Field(3, mapping.str());
    }
    out += locations_;
    out += functions_;
    Message tail;
    tail.Int(9, p.time_nanos);
    tail.Int(10, p.duration_nanos);
    if (!p.period_type.type.empty()) tail.Bytes(11, ValueTypeMessage(p.period_type));
    tail.Int(12, p.period);
    for (const auto& c : p.comments) tail.Int(13, String(c));
    if (!p.default_sample_type.empty()) tail.Int(14, String(p.default_sample_type));
    // The string table last: every text above is in it by now.
    Message strings;
    for (const auto& s : table_) strings.Bytes(6, s);
    return out + strings.str() + tail.str();
  }

 private:
  static std::string Field(int field, const std::string& body) {
    Message m;
    m.Bytes(field, body);
    return m.str();
  }

  std::string ValueTypeMessage(const ValueType& t) {
    Message m;
    m.Int(1, String(t.type));
    m.Int(2, String(t.unit));
    return m.str();
  }

  std::uint64_t MappingId(std::uintptr_t address) const {
    for (std::size_t i = 0; i < mappings_.size(); ++i) {
      if (address >= mappings_[i].start && address < mappings_[i].limit) return i + 1;
    }
    return 0;
  }

  // Keyed by name and file together, so static functions of one name in two files stay apart. The
  // id comes from the map's size before the insert, so ids start at 1; the format does not allow
  // 0.
  std::uint64_t FunctionId(const std::string& name, const std::string& file) {
    auto key = std::make_pair(name, file);
    auto it = functions_by_name_.find(key);
    if (it != functions_by_name_.end()) return it->second;
    const std::uint64_t id = functions_by_name_.size() + 1;
    functions_by_name_.emplace(key, id);
    Message f;
    f.Int(1, static_cast<std::int64_t>(id));
    f.Int(2, String(name));
    f.Int(3, String(name));
    f.Int(4, String(file));
    functions_ += Field(5, f.str());
    return id;
  }

  std::uint64_t LocationId(std::uintptr_t address, bool leaf) {
    auto it = locations_by_address_.find(address);
    if (it != locations_by_address_.end()) return it->second;
    const std::uint64_t id = next_location_++;
    locations_by_address_.emplace(address, id);
    // A return address points after the call; the call itself is one before.
    FrameInfo info = Symbolizer::Get().Lookup(leaf ? address : address - 1);
    // An unresolved address gets its own value as function name, so that unknown frames do not
    // merge into one nameless function.
    if (info.function.empty()) info.function = Format("0x%x", static_cast<std::uint64_t>(address));
    Message loc;
    loc.Int(1, static_cast<std::int64_t>(id));
    const std::uint64_t mapping = MappingId(address);
    if (mapping != 0) used_mappings_.insert(mapping);
    loc.Int(2, static_cast<std::int64_t>(mapping));
    loc.Int(3, static_cast<std::int64_t>(address));
    Message line;
    line.Int(1, static_cast<std::int64_t>(FunctionId(info.function, info.file)));
    line.Int(2, info.line);
    loc.Bytes(4, line.str());
    locations_ += Field(4, loc.str());
    return id;
  }

  std::uint64_t PseudoLocationId(const std::string& name) {
    auto it = pseudo_locations_.find(name);
    if (it != pseudo_locations_.end()) return it->second;
    // Drawn from the same counter as address locations, since both kinds share one id space.
    const std::uint64_t id = next_location_++;
    pseudo_locations_.emplace(name, id);
    Message loc;
    loc.Int(1, static_cast<std::int64_t>(id));
    Message line;
    line.Int(1, static_cast<std::int64_t>(FunctionId(name, "")));
    loc.Bytes(4, line.str());
    locations_ += Field(4, loc.str());
    return id;
  }

  std::unordered_map<std::string, std::int64_t> strings_;
  std::vector<std::string> table_;
  std::vector<Mapping> mappings_;
  std::set<std::uint64_t> used_mappings_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> functions_by_name_;
  std::unordered_map<std::uintptr_t, std::uint64_t> locations_by_address_;
  std::map<std::string, std::uint64_t> pseudo_locations_;
  std::uint64_t next_location_ = 1;
  std::string samples_;
  std::string locations_;
  std::string functions_;
};

}  // namespace

std::string Encode(const Profile& profile) { return ziputil::Gzip(Builder().Build(profile)); }

// Looks up the address as given, so a caller holding a return address subtracts one first.
std::string SymbolName(std::uintptr_t address) {
  return Symbolizer::Get().Lookup(address).function;
}

std::string EncodeText(const Profile& profile) {
  std::string out;
  for (const auto& c : profile.comments) out += "# " + c + "\n";
  std::string header;
  for (const auto& t : profile.sample_types)
    header += (header.empty() ? "" : " ") + t.type + "/" + t.unit;
  out += header + "\n";
  for (const auto& s : profile.samples) {
    std::string values;
    for (auto v : s.values) values += (values.empty() ? "" : " ") + std::to_string(v);
    out += "\n" + values;
    for (const auto& [k, v] : s.labels) out += " " + k + "=" + v;
    out += "\n";
    for (std::size_t i = 0; i < s.stack.size(); ++i) {
      // The name is looked up one byte before a return address, inside the call, but the address
      // printed below is the one recorded.
      FrameInfo info = Symbolizer::Get().Lookup(i == 0 ? s.stack[i] : s.stack[i] - 1);
      out += Format("#\t0x%x\t%s", static_cast<std::uint64_t>(s.stack[i]),
                    info.function.empty() ? std::string("?") : info.function);
      if (!info.file.empty()) out += Format("\t%s:%d", info.file, info.line);
      out += "\n";
    }
    if (!s.pseudo_frame.empty()) out += "#\t" + s.pseudo_frame + "\n";
  }
  return out;
}

}  // namespace vantora::profiler
