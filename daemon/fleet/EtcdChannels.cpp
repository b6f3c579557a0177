#include "fleet/EtcdChannels.h"

#include <fstream>
#include <sstream>

#include "etcd.grpc.pb.h"
#include "fleet/EtcdError.h"
#include "fleet/EtcdStatus.h"

namespace velkor::fleet {

namespace {

// Reads a PEM file that must hold `marker` (say, a certificate). gRPC would take any file and
// fail only when it connects, logging a line of its own at every attempt.
std::string readPem(const std::string& path, const char* what, std::string_view marker) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (!in || !(content << in.rdbuf()))
        throw EtcdError(EtcdError::Kind::rejected,
                        std::string("cannot read the ") + what + " file " + path);
    if (content.view().find(marker) == std::string_view::npos)
        throw EtcdError(EtcdError::Kind::rejected,
                        std::string("the ") + what + " file " + path + " holds no PEM " + what);
    return std::move(content).str();
}

constexpr std::string_view kCertificate = "-----BEGIN CERTIFICATE-----";

std::shared_ptr<grpc::ChannelCredentials> credentials(const EtcdOptions& options) {
    if (options.caFile.empty() && options.certFile.empty() && options.keyFile.empty())
        return grpc::InsecureChannelCredentials();
    if (options.certFile.empty() != options.keyFile.empty())
        throw EtcdError(EtcdError::Kind::rejected,
                        "a client certificate needs its key, and a key its certificate");
    grpc::SslCredentialsOptions ssl;
    if (!options.caFile.empty())
        ssl.pem_root_certs = readPem(options.caFile, "CA certificate", kCertificate);
    if (!options.certFile.empty()) {
        ssl.pem_cert_chain = readPem(options.certFile, "client certificate", kCertificate);
        // "-----BEGIN PRIVATE KEY-----", or with RSA or EC before "PRIVATE".
        ssl.pem_private_key = readPem(options.keyFile, "client key", "PRIVATE KEY-----");
    }
    return grpc::SslCredentials(ssl);
}

std::string withoutScheme(const std::string& endpoint) {
    for (const char* scheme : {"http://", "https://"}) {
        if (endpoint.starts_with(scheme))
            return endpoint.substr(std::char_traits<char>::length(scheme));
    }
    return endpoint;
}

}  // namespace

std::chrono::system_clock::time_point toSystemDeadline(EtcdDeadline deadline) {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               deadline - std::chrono::steady_clock::now());
}

EtcdChannels::EtcdChannels(const EtcdOptions& options)
    : user_(options.user), password_(options.password) {
    if (options.endpoints.empty())
        throw EtcdError(EtcdError::Kind::rejected, "no etcd endpoint given");
    auto creds = credentials(options);
    grpc::ChannelArguments arguments;
    // A member that comes back is found again within a second or two, not after gRPC's default
    // back-off of up to two minutes. (gRPC's minimum reconnect back-off is left alone: it is
    // also the time a connection attempt is given, and a busy member may need seconds.)
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // A member that vanished without closing its connections (a lost machine) is noticed by
    // keep-alive pings, at etcd's own minimum interval.
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    // A range over a large prefix, or a watch response carrying a large transaction, may
    // exceed gRPC's default limit of 4 MiB; etcd itself sends answers of any size.
    arguments.SetMaxReceiveMessageSize(-1);
    // The client's connections are its own: gRPC would otherwise share one connection per
    // member among every client of the process, and a new client would take over another's
    // connection, with its keep-alive timers and its state (say, to a member that has hung
    // since), instead of connecting afresh.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    for (const auto& endpoint : options.endpoints) {
        std::string target = withoutScheme(endpoint);
        members_.push_back({target, grpc::CreateCustomChannel(target, creds, arguments)});
    }
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    for (const auto& member : members_)
        channels.push_back(member.channel);
    poller_ = std::make_unique<EtcdPoller>(std::move(channels));
}

std::string EtcdChannels::prepare(grpc::ClientContext& context, std::size_t index,
                                  EtcdDeadline deadline) {
    context.AddMetadata("hasleader", "true");
    std::string current = token(index, deadline);
    if (!current.empty())
        context.AddMetadata("token", current);
    return current;
}

std::string EtcdChannels::token(std::size_t index, EtcdDeadline deadline) {
    if (user_.empty())
        return {};
    std::unique_lock lock(tokenMutex_);
    if (!tokenChanged_.wait_until(lock, deadline, [&] { return !authenticating_; }))
        throw EtcdError(EtcdError::Kind::timeout, "timed out waiting for etcd authentication");
    if (!token_.empty())
        return token_;
    authenticating_ = true;
    lock.unlock();

    etcdserverpb::AuthenticateRequest request;
    request.set_name(user_);
    request.set_password(password_);
    etcdserverpb::AuthenticateResponse response;
    grpc::ClientContext context;
    context.set_deadline(toSystemDeadline(deadline));
    const auto status = etcdserverpb::Auth::Stub(members_[index].channel)
                            .Authenticate(&context, request, &response);

    lock.lock();
    authenticating_ = false;
    tokenChanged_.notify_all();
    if (!status.ok())
        throw errorOf(status, "authentication at " + members_[index].endpoint, false);
    token_ = response.token();
    return token_;
}

void EtcdChannels::dropToken(const std::string& token) {
    std::lock_guard lock(tokenMutex_);
    if (token_ == token)
        token_.clear();
}

}  // namespace velkor::fleet
