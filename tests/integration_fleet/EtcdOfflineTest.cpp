#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FleetTesting.h"
#include "daemon/DaemonTesting.h"
#include "fleet/EtcdStatus.h"

namespace velkor::fleet::test {
namespace {

TEST(EtcdTypesTest, PrefixEndsCoverExactlyTheKeysUnderThePrefix) {
    EXPECT_EQ(etcdPrefixEnd("/fleet/"), "/fleet0");
    EXPECT_EQ(etcdPrefixEnd("a\xff"), "b");
    EXPECT_EQ(etcdPrefixEnd("\xff\xff"), std::string(1, '\0'));
    EXPECT_EQ(etcdPrefixEnd(""), std::string(1, '\0'));
}

// etcd 3.4 answers a request whose deadline passed on the member with UNKNOWN and the
// context's error: that is a time-out (a change may yet commit), not a refusal.
TEST(EtcdStatusTest, AMembersOwnDeadlineIsATimeOutAfterWhichAChangeMayHaveCommitted) {
    const grpc::Status expired(grpc::StatusCode::UNKNOWN, "context deadline exceeded");
    for (const bool mutation : {true, false}) {
        const auto error = errorOf(expired, "etcd call", mutation);
        EXPECT_EQ(error.kind(), EtcdError::Kind::timeout);
        EXPECT_EQ(error.maybeApplied(), mutation);
    }
    const grpc::Status other(grpc::StatusCode::UNKNOWN, "etcdserver: something else");
    EXPECT_EQ(errorOf(other, "etcd call", true).kind(), EtcdError::Kind::rejected);
}

TEST(EtcdOptionsTest, UnusableOptionsAreRejectedAtConstruction) {
    auto kindOf = [](const EtcdOptions& options) {
        return etcdKindOf([&] { EtcdClient client(options); });
    };
    EXPECT_EQ(kindOf({}), EtcdError::Kind::rejected);
    auto options = endpointsOf({"127.0.0.1:1"});
    options.caFile = "/nonexistent/ca.pem";
    EXPECT_EQ(kindOf(options), EtcdError::Kind::rejected);
    // Files that hold no certificate or key, which gRPC would find out only when it connects.
    options.caFile = "/etc/hostname";
    EXPECT_EQ(kindOf(options), EtcdError::Kind::rejected);
    options.caFile.clear();
    options.certFile = "/etc/hostname";
    EXPECT_EQ(kindOf(options), EtcdError::Kind::rejected);
    const velkor::test::TempDir dir;
    const auto pem = dir.file("both.pem");
    std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n";
    options.certFile = pem;
    options.keyFile = "/etc/hostname";
    EXPECT_EQ(kindOf(options), EtcdError::Kind::rejected);
    options.keyFile = pem;
    EXPECT_EQ(kindOf(options), std::nullopt);
    EXPECT_EQ(EtcdClient(endpointsOf({"http://127.0.0.1:1"})).currentEndpoint(), "127.0.0.1:1");
}

class EtcdOfflineTest : public FleetTest {};

// Calls to a member that hangs (frozen: the kernel completes connections to it, but it never
// answers) or to none end by their deadline, and watches of either stop promptly. A transaction of
// one round ends as soon as every member has refused it, however far its deadline; one that goes
// round until its deadline keeps trying. A client connects afresh, even when another client of
// the process was connected to the member before it hung.
//
// A member that hangs after it has served calls keeps its connection until keepalive gives up
// on it: the call it leaves unanswered ends by its deadline, and the next goes to another member.
TEST_F(EtcdOfflineTest, CallsAndWatchesWithoutAnsweringMembersEndInTime) {
    const int frozen = cluster().leader() % 3 + 1;
    // Clients that were connected to the member before it hung.
    auto writer = client(frozen), reader = client(frozen);
    writer->put("/hung/k", "0", in(5s));
    reader->get("/hung/k", in(5s));
    freeze(frozen);
    for (auto* etcd : {writer.get(), reader.get()}) {
        const bool write = etcd == writer.get();
        ASSERT_EQ(cluster().memberOf(etcd->currentEndpoint()), frozen);
        const auto error = callError(*etcd, write, "/hung/k", in(1s));
        ASSERT_TRUE(error) << "a hung member answered";
        EXPECT_EQ(error->kind(), EtcdError::Kind::timeout) << error->what();
        const auto next = callError(*etcd, write, "/hung/k", in(3s));
        EXPECT_FALSE(next) << next->what();
        EXPECT_NE(cluster().memberOf(etcd->currentEndpoint()), frozen);
    }

    auto options = endpointsOf({cluster().endpoints()[frozen - 1], "127.0.0.1:1"});
    EtcdClient etcd(options);
    for (const bool write : {true, false}) {
        const auto start = std::chrono::steady_clock::now();
        const auto error = callError(etcd, write, "/k", in(700ms));
        ASSERT_TRUE(error) << "a call without a member succeeded";
        // A write never got out to the frozen member (its connection never became ready),
        // so it surely applied nothing.
        if (write) {
            EXPECT_FALSE(error->maybeApplied()) << error->what();
        }
        EXPECT_TRUE(unreachable(error)) << error->what();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }

    for (const auto& endpoint : options.endpoints) {
        EtcdClient lone(endpointsOf({endpoint}));
        WatchLog log;
        auto watcher = lone.watch("/fleet/", 0, log.callback());
        std::this_thread::sleep_for(200ms);
        const auto start = std::chrono::steady_clock::now();
        watcher.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_TRUE(log.updates().empty());
    }

    options.endpoints = {"127.0.0.1:1", "127.0.0.1:2"};
    EtcdClient refusing(options);
    for (const auto retry : {EtcdRetry::oneRound, EtcdRetry::untilDeadline}) {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = retry == EtcdRetry::oneRound ? in(30s) : in(1500ms);
        const auto error =
            etcdErrorOf([&] { refusing.txn({}, {EtcdOp::put("/k", "v")}, {}, deadline, retry); });
        ASSERT_TRUE(error) << "a transaction without a member succeeded";
        EXPECT_FALSE(error->maybeApplied()) << error->what();
        EXPECT_EQ(error->kind(), EtcdError::Kind::unavailable) << error->what();
        const auto took = std::chrono::steady_clock::now() - start;
        if (retry == EtcdRetry::oneRound)
            EXPECT_LT(took, 10s);
        else
            EXPECT_GE(took, 1400ms);
    }
}

// A cluster started for an owner process is torn down once that process has ended without
// tearing it down itself (a test program that crashed): no member goes on running.
TEST(EtcdClusterScriptTest, AClusterWhoseOwnerEndedIsTornDown) {
    const velkor::test::TempDir dir;
    const auto output = dir.file("printed");
    // The shell is the owner: it starts the cluster, writes what the script printed and ends.
    const std::string command = std::string("bash -c '") + VELKOR_ETCD_CLUSTER_SCRIPT +
                                " start --owner $$ > " + output + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream printed(output);
    std::string line, directory;
    while (std::getline(printed, line))
        if (line.starts_with("VELKOR_ETCD_DIR='"))
            directory = line.substr(17, line.size() - 18);
    ASSERT_FALSE(directory.empty());

    std::vector<pid_t> members;
    for (int n = 1; n <= 3; ++n) {
        std::ifstream pid(directory + "/m" + std::to_string(n) + ".pid");
        pid_t member = 0;
        ASSERT_TRUE(pid >> member);
        members.push_back(member);
    }
    auto anyRunning = [&] {
        return std::any_of(members.begin(), members.end(), [](pid_t m) { return !::kill(m, 0); });
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((anyRunning() || std::filesystem::exists(directory)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(anyRunning());
    EXPECT_FALSE(std::filesystem::exists(directory));
}

}  // namespace
}  // namespace velkor::fleet::test
