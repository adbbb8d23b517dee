/*
 * Talks to etcd over gRPC for reads, writes and watches, and turns protobuf answers and gRPC
 * statuses into the registry's own types and errors. The factory checks the settings and prepares
 * one channel for each endpoint; the client uses one of them at a time and moves to the next when
 * it is unavailable. Unary requests share one path that adds the auth token, ties the call to the
 * caller's context and logs in again once if the token is rejected. A watch fetches its token the
 * same way, then runs as an asynchronous stream that must be started before it is read. The
 * current channel and the token are shared between threads under one mutex.
 */
#include "commons/pkg/tenantregistry/etcd_client.h"

#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/grpcutil/call_context.h"
#include "commons/pkg/grpcutil/stream_pump.h"
#include "commons/pkg/tenantregistry/etcdpb/etcd_rpc.grpc.pb.h"

namespace vantora::tenantregistry {
namespace {

namespace pb = ::etcdserverpb;

constexpr std::string_view kTokenMetadata = "token";

using grpcutil::ApplyDeadline;
using grpcutil::CancelLink;

// Only UNAVAILABLE gets a kind of its own, so a caller can tell a server that cannot be reached
// from one that refused the request. The numeric code stays in the text: a deadline that expired
// reads "code = 4".
Error StatusError(const grpc::Status& st) {
  const ErrorKind& kind =
      st.error_code() == grpc::StatusCode::UNAVAILABLE ? kEtcdUnavailable : kGenericError;
  return Error(Format("rpc error: code = %d desc = %s", static_cast<int>(st.error_code()),
                      st.error_message()),
               kind);
}

// A token the server no longer knows (it restarted, or the token expired).
bool IsInvalidToken(const grpc::Status& st) {
  return st.error_message().find("invalid auth token") != std::string::npos ||
         st.error_code() == grpc::StatusCode::UNAUTHENTICATED;
}

// gRPC expects a bare target, so a scheme in front of host:2379 is cut off. The scheme does not
// decide on encryption; that depends on whether settings.tls is set.
std::string StripScheme(const std::string& endpoint) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (endpoint.starts_with(scheme)) return endpoint.substr(scheme.size());
  }
  return endpoint;
}

KeyValue FromPb(const pb::KeyValue& kv) { return {kv.key(), kv.value(), kv.mod_revision()}; }

// Reads the first certificate in the PEM text, which in a chain file has to be the client's own,
// and tests the private key against it. Intermediate certificates after it are not looked at here.
Status CheckKeyMatchesCert(const TlsFiles& tls) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return std::unexpected(Error("tls: failed to find any PEM data in certificate input"));
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return std::unexpected(Error("tls: failed to find any PEM data in key input"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return std::unexpected(Error("tls: private key does not match public key"));
  }
  return OkStatus();
}

// The watch's reads wait on the process's stream pump rather than in a
// synchronous read: the thread that waits for the registry's changes stays
// out of the runtime's polling, where it would pick up and hand over the
// messages of every other open stream.
class GrpcWatchStream : public EtcdWatchStream {
 public:
  // The order matters: the pump's queue must exist before the call is prepared on it, and metadata
  // must be added before StartCall sends it. No deadline is set, unlike for unary calls, because a
  // watch stays open for as long as its context does.
  GrpcWatchStream(const Context& ctx, pb::Watch::Stub& stub, const std::string& token)
      : pump_(grpcutil::StreamPump::Acquire()), link_(ctx, &cc_) {
    if (!token.empty()) cc_.AddMetadata(std::string(kTokenMetadata), token);
    stream_ = stub.PrepareAsyncWatch(&cc_, pump_->queue());
    stream_->StartCall(write_op_.Queue());
    started_ = write_op_.Wait();
  }
  // Cancelling first keeps Finish from waiting on a stream that is still live. Finish then waits
  // for the call to end, so no operation still refers to the members when they are destroyed.
  ~GrpcWatchStream() override {
    cc_.TryCancel();
    (void)Finish();
  }

  // To be called once, before Next. If the call itself did not start, nothing is written; false in
  // either case means that the reason is to be had from Finish.
  bool Start(const pb::WatchRequest& request) {
    if (!started_) return false;
    stream_->Write(request, write_op_.Queue());
    return write_op_.Wait();
  }

  std::optional<WatchResponse> Next() override {
    pb::WatchResponse r;
    // Read fills r in the background, so r must stay in place until Wait returns. A failed wait
    // means that no further message will come, not that the status is an error.
    stream_->Read(&r, read_op_.Queue());
    if (!read_op_.Wait()) return std::nullopt;
    WatchResponse out;
    out.header = {r.header().revision(), r.header().cluster_id(), r.header().member_id()};
    out.created = r.created();
    out.canceled = r.canceled();
    out.compact_revision = r.compact_revision();
    out.cancel_reason = r.cancel_reason();
    out.events.reserve(static_cast<std::size_t>(r.events_size()));
    for (const pb::Event& e : r.events()) {
      WatchEvent ev;
      ev.type = e.type() == pb::Event::DELETE ? WatchEvent::Type::kDelete : WatchEvent::Type::kPut;
      if (e.has_kv()) ev.kv = FromPb(e.kv());
      if (e.has_prev_kv()) ev.prev_kv = FromPb(e.prev_kv());
      out.events.push_back(std::move(ev));
    }
    return out;
  }

  void Cancel() override { cc_.TryCancel(); }

  Status Finish() override {
    // gRPC allows one Finish for a call. The destructor calls it again after an earlier call, such
    // as the one in Watch when Start fails, and then gets OK; the real status is reported the
    // first time only.
    if (finished_) return OkStatus();
    finished_ = true;
    grpc::Status st;
    stream_->Finish(&st, finish_op_.Queue());
    // The result needs no check: on the client side Finish completes with the status filled in,
    // whatever ended the call.
    finish_op_.Wait();
    if (st.ok()) return OkStatus();
    return std::unexpected(StatusError(st));
  }

 private:
  // Outlives the call, which is bound to its queue.
  const std::shared_ptr<grpcutil::StreamPump> pump_;
  // Declared before link_ and stream_, which refer to it: members are destroyed in reverse order,
  // so both are gone before the context is.
  grpc::ClientContext cc_;
  CancelLink link_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream_;
  grpcutil::AwaitedOp write_op_;  // the start, then the request
  grpcutil::AwaitedOp read_op_;
  grpcutil::AwaitedOp finish_op_;
  bool started_ = false;
  bool finished_ = false;
};

class GrpcEtcdClient : public EtcdClient {
 public:
  GrpcEtcdClient(EtcdSettings settings, std::vector<std::shared_ptr<grpc::Channel>> channels)
      : settings_(std::move(settings)), channels_(std::move(channels)) {}

  Result<RangeResult> Get(const Context& ctx, const std::string& key, bool prefix,
                          bool count_only) override {
    pb::RangeRequest req;
    req.set_key(key);
    // Without a range end etcd reads the one key exactly; with it, the half-open range from key up
    // to the end, which holds all keys with that prefix.
    if (prefix) req.set_range_end(PrefixRangeEnd(key));
    req.set_count_only(count_only);
    pb::RangeResponse resp;
    // Call may run this function twice, the second time with a new token, so it must depend only
    // on req and leave its answer in resp.
    auto st = Call(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
      return pb::KV::NewStub(ch)->Range(&cc, req, &resp);
    });
    if (!st) return std::unexpected(st.error());
    RangeResult out;
    out.revision = resp.header().revision();
    out.count = resp.count();
    out.kvs.reserve(static_cast<std::size_t>(resp.kvs_size()));
    for (const pb::KeyValue& kv : resp.kvs()) out.kvs.push_back(FromPb(kv));
    return out;
  }

  Result<std::unique_ptr<EtcdWatchStream>> Watch(const Context& ctx, const std::string& key,
                                                 const WatchOptions& options) override {
    pb::WatchRequest req;
    pb::WatchCreateRequest* create = req.mutable_create_request();
    create->set_key(key);
    if (options.prefix) create->set_range_end(PrefixRangeEnd(key));
    // Left unset, the watch begins with changes made after it is created. A caller that read at
    // revision 41 passes 42 to miss nothing and see nothing twice.
    if (options.start_revision > 0) create->set_start_revision(options.start_revision);
    create->set_progress_notify(options.progress_notify);
    create->set_prev_kv(options.prev_kv);
    auto token = Token(ctx);
    if (!token) return std::unexpected(token.error());
    auto stub = pb::Watch::NewStub(Channel());
    auto stream = std::make_unique<GrpcWatchStream>(ctx, *stub, *token);
    if (!stream->Start(req)) {
      // Finish gives the reason the stream did not open. An OK status is still a failure here, as
      // there is no watch to hand out, and is reported as kEtcdUnavailable.
      auto st = stream->Finish();
      Log(log::Level::kWarn, "failed to open watch stream", st ? "" : st.error().Message());
      return std::unexpected(st ? Error("watch stream closed before it started", kEtcdUnavailable)
                                : st.error());
    }
    return std::unique_ptr<EtcdWatchStream>(std::move(stream));
  }

  Result<std::int64_t> Put(const Context& ctx, const std::string& key,
                           const std::string& value) override {
    pb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    pb::PutResponse resp;
    auto st = Call(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
      return pb::KV::NewStub(ch)->Put(&cc, req, &resp);
    });
    if (!st) return std::unexpected(st.error());
    // The store's revision after the write, not a version of the key.
    return resp.header().revision();
  }

  Result<std::int64_t> Delete(const Context& ctx, const std::string& key, bool prefix) override {
    pb::DeleteRangeRequest req;
    req.set_key(key);
    if (prefix) req.set_range_end(PrefixRangeEnd(key));
    pb::DeleteRangeResponse resp;
    auto st = Call(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
      return pb::KV::NewStub(ch)->DeleteRange(&cc, req, &resp);
    });
    if (!st) return std::unexpected(st.error());
    return resp.header().revision();
  }

  std::vector<std::string> Endpoints() const override { return settings_.endpoints; }

  // Forgets the token only; the channels stay, and a later call would log in again.
  Status Close() override {
    MutexLock lock(mu_);
    token_.clear();
    return OkStatus();
  }

 private:
  // Hands out a shared pointer, so a call keeps its channel even if another thread fails over
  // meanwhile. The caller also passes it to FailOver to say which channel failed.
  std::shared_ptr<grpc::Channel> Channel() {
    MutexLock lock(mu_);
    return channels_[current_];
  }

  // Moves on to the next endpoint after `failed` stopped answering.
  void FailOver(const std::shared_ptr<grpc::Channel>& failed) {
    MutexLock lock(mu_);
    // The comparison makes several failures on one channel count once. With three endpoints and
    // current_ at 0, two calls failing on channel 0 move it to 1, not 2; from 2 it wraps to 0. The
    // failed call is not repeated; the next one uses the new channel.
    if (channels_[current_] == failed) current_ = (current_ + 1) % channels_.size();
  }

  void Log(log::Level level, std::string message, std::string error) const {
    if (!settings_.log_sink || level < settings_.log_level) return;
    settings_.log_sink({level, std::move(message), std::move(error)});
  }

  // The auth token, authenticating first when there is none. The network
  // call runs outside the lock.
  Result<std::string> Token(const Context& ctx) {
    // An empty token means that no token is sent: there is no username, or the client certificate
    // serves as the login.
    if (settings_.username.empty() || settings_.tls) return std::string();
    {
      MutexLock lock(mu_);
      if (!token_.empty()) return token_;
    }
    pb::AuthenticateRequest req;
    req.set_name(settings_.username);
    req.set_password(settings_.password);
    pb::AuthenticateResponse resp;
    auto ch = Channel();
    grpc::ClientContext cc;
    ApplyDeadline(ctx, cc);
    CancelLink link(ctx, &cc);
    grpc::Status st = pb::Auth::NewStub(ch)->Authenticate(&cc, req, &resp);
    if (!st.ok()) {
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE) FailOver(ch);
      Error err = StatusError(st);
      Log(log::Level::kError, "failed to authenticate", err.Message());
      // Ended by the caller: its reason, as for every other call.
      if (ctx.IsDone()) return std::unexpected(*ctx.Err());
      return std::unexpected(err);
    }
    // The lock was free during the login, so two threads may both have authenticated; the later
    // one's token is kept for the calls that follow.
    MutexLock lock(mu_);
    token_ = resp.token();
    return token_;
  }

  void DropToken(const std::string& token) {
    MutexLock lock(mu_);
    // Clears only the token that was rejected. Another thread may have logged in again by now, and
    // its fresh token must not be lost.
    if (token_ == token) token_.clear();
  }

  template <typename Fn>
  Status Call(const Context& ctx, Fn fn) {
    // Runs at most twice. Only a rejected token on attempt 0 leads to another round; on attempt 1
    // the same answer falls through to the error returns, so a server that keeps refusing cannot
    // cause an endless loop.
    for (int attempt = 0;; ++attempt) {
      auto token = Token(ctx);
      if (!token) return std::unexpected(token.error());
      auto ch = Channel();
      // A ClientContext serves a single RPC, so each attempt needs a new one.
      grpc::ClientContext cc;
      ApplyDeadline(ctx, cc);
      if (!token->empty()) cc.AddMetadata(std::string(kTokenMetadata), *token);
      grpc::Status st;
      {
        CancelLink link(ctx, &cc);
        st = fn(cc, ch);
      }
      if (st.ok()) return OkStatus();
      if (!token->empty() && attempt == 0 && IsInvalidToken(st)) {
        Log(log::Level::kInfo, "auth token rejected, authenticating again", st.error_message());
        DropToken(*token);
        continue;
      }
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE) FailOver(ch);
      // When the caller's context has ended, its error is returned instead of the gRPC status that
      // the cancelled call produced.
      if (ctx.IsDone()) return std::unexpected(*ctx.Err());
      return std::unexpected(StatusError(st));
    }
  }

  const EtcdSettings settings_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;  // fixed after construction
  std::size_t current_ GUARDED_BY(mu_) = 0;
  std::string token_ GUARDED_BY(mu_);
};

}  // namespace

// Raises the last byte that is not 0xff and drops the bytes after it: "ab" gives "ac", "tenants/"
// gives "tenants0", and "a" followed by 0xff gives "b".
std::string PrefixRangeEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    // The byte is compared as unsigned: where char is signed, 0xff would be -1, pass the test and
    // wrap to 0.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

// Values are printed in full, so an event has to go through MaskedEvent before its text is logged.
void WatchEvent::FormatTo(std::string& out, const FormatSpec&) const {
  auto kv_text = [](const std::optional<KeyValue>& pair) {
    if (!pair) return std::string("<nil>");
    return Format("{Key:%s Value:%s ModRevision:%d}", pair->key, pair->value, pair->mod_revision);
  };
  out += Format("{Type:%s Kv:%s PrevKv:%s}", type == Type::kPut ? "PUT" : "DELETE", kv_text(kv),
                kv_text(prev_kv));
}

void WatchResponseHeader::FormatTo(std::string& out, const FormatSpec&) const {
  out += Format("{ClusterId:%d MemberId:%d Revision:%d}", cluster_id, member_id, revision);
}

std::optional<Error> WatchResponse::Err() const {
  // Tested before canceled, because etcd also marks a watch on a compacted revision as cancelled.
  // The other order would hide kEtcdCompacted, which tells the caller that this start revision is
  // gone for good.
  if (compact_revision > 0) {
    return Error("etcdserver: mvcc: required revision has been compacted", kEtcdCompacted);
  }
  if (canceled) {
    return Error(cancel_reason.empty() ? "etcdserver: watch canceled"
                                       : "etcdserver: " + cancel_reason);
  }
  return std::nullopt;
}

Result<EtcdClientPtr> NewEtcdGrpcClient(const Context&, EtcdSettings settings) {
  if (settings.endpoints.empty())
    return std::unexpected(Error("no tenant registry endpoints provided"));
  grpc::ChannelArguments args;
  // The longest pause between attempts is the dial time-out, capped at 2000 ms and later raised to
  // at least 100: 10 s gives 2000, 1 s gives 1000 and 0 gives 100.
  const int reconnect_ms =
      static_cast<int>(std::min<std::int64_t>(settings.dial_timeout.count() * 1000, 2000));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  // gRPC takes the minimum back-off as the time one connection attempt may
  // take: that is the dial time-out.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              static_cast<int>(std::max<std::int64_t>(settings.dial_timeout.count(), 1) * 1000));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, std::max(reconnect_ms, 100));
  if (settings.keepalive_time.count() > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                static_cast<int>(settings.keepalive_time.count() * 1000));
    if (settings.keepalive_timeout.count() > 0) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                  static_cast<int>(settings.keepalive_timeout.count() * 1000));
    }
  }
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (settings.tls) {
    // Channels connect lazily, so without this test a mismatched pair would show up only as
    // failing calls.
    if (auto st = CheckKeyMatchesCert(*settings.tls); !st) return std::unexpected(st.error());
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = settings.tls->ca_pem;
    opts.pem_private_key = settings.tls->key_pem;
    opts.pem_cert_chain = settings.tls->cert_pem;
    creds = grpc::SslCredentials(opts);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (const std::string& endpoint : settings.endpoints) {
    channels.push_back(grpc::CreateCustomChannel(StripScheme(endpoint), creds, args));
  }
  // The settings are moved last, after the loop has read their endpoints. At least one channel
  // exists here, which current_ and the modulo in FailOver rely on.
  return std::make_shared<GrpcEtcdClient>(std::move(settings), std::move(channels));
}

}  // namespace vantora::tenantregistry
