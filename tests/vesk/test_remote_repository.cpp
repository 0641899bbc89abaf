// The remote client against a scripted server (support/fake_rpc_server.h).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/child.h"
#include "support/fake_rpc_server.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/fslocking.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/threads.h"
#include "vesk/remote.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/remote_repository.h"
#include "vesk/repository_server.h"
#include "vesk/storelocking.h"

namespace vesk {
namespace {

using msgpack::Value;
using testsupport::coded_error_of;
using testsupport::LogCapture;

using testsupport::cid;
// A 32-byte id with the same byte throughout, the length that the client demands of an object id.
std::string id_of_byte(int n) { return std::string(32, static_cast<char>(n)); }

using FakeServer = testsupport::FakeRpcServer;
using testsupport::SentRequest;

const Value* arg(const SentRequest& r, std::string_view name) { return testsupport::request_arg(r, name); }

// Each object's data is its id's first byte repeated, as text.
Value object_for(const SentRequest& r) {
    // The cast keeps the number positive where char is signed: byte 128 gives "object 128" and not
    // "object -128". Ids up to 150 are used below.
    return Value::bin("object " + std::to_string(static_cast<unsigned char>(arg(r, "id")->as_bin()[0])));
}

// The log capture belongs to the fixture, so it is in place before a connection is made and
// outlives the clients and servers local to a test.
class RemoteRepositoryTest : public ::testing::Test {
protected:
    LogCapture logs{"debug"};
    Location location{"ssh://user@host/srv/repo"};

    // Returns a client that has finished its handshake, since enter() negotiates and opens the
    // repository. An error from enter() leaves through here, so tests of a failing handshake build
    // the client themselves. Callers declare the server first, so that it is destroyed after the
    // client using its channel.
    std::unique_ptr<RemoteRepository> connect(FakeServer& server, RemoteOptions options = {}) {
        auto repo = std::make_unique<RemoteRepository>(location, server.channel(), OpenOptions{}, std::move(options));
        repo->enter();
        return repo;
    }
};

TEST_F(RemoteRepositoryTest, TheHandshakeNegotiatesOpensAndAsksTheInfo) {
    // The handler can be empty because the fake server answers negotiate, open, info and close
    // itself. Handlers in the other tests therefore see just the calls made in between, and can
    // count them.
    FakeServer server([](const SentRequest&, FakeServer&) {});
    auto repo = connect(server);
    EXPECT_EQ(repo->id(), id_of_byte(0x42));
    EXPECT_EQ(repo->version(), 3);
    // A final release ends in -1, which sorts above the -3 of a beta.
    EXPECT_EQ(repo->server_version(), (std::vector<int>{2, 0, 0, -1}));
    EXPECT_EQ(repo->repr(), "<RemoteRepository ssh://user@host/srv/repo>");
    repo->close();
    repo->close();  // a second close does nothing
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"negotiate", "open", "info", "close"}));
    // Index 1 is the request after negotiate. The arguments are compared as a list, so their order
    // on the wire is checked along with their names.
    SentRequest open = server.requests()[1];
    std::vector<std::string> names;
    for (const auto& [k, v] : open.args) names.push_back(k.as_str());
    EXPECT_EQ(names, (std::vector<std::string>{"path", "create", "lock_wait", "lock", "exclusive", "v1_or_v2"}));
    EXPECT_EQ(arg(open, "path")->as_str(), "srv/repo");  // relative to the server's directory
    EXPECT_TRUE(logs.contains("bytes sent,")) << logs.all();
}

TEST_F(RemoteRepositoryTest, ResultsComeInTheOrderOfTheIdsWhateverOrderTheRepliesTake) {
    // Nothing is answered until five requests have come in, and then the last is answered first.
    // The client must therefore send all five before it waits for any, and store four replies
    // while the one for the first id is still on its way.
    std::vector<SentRequest> held;
    FakeServer server([&](const SentRequest& r, FakeServer& s) {
        held.push_back(r);
        if (held.size() < 5) return;
        for (auto it = held.rbegin(); it != held.rend(); ++it) s.reply(it->msgid, object_for(*it));
        held.clear();
    });
    auto repo = connect(server);
    auto seq = repo->get_many({cid(1), cid(2), cid(3), cid(4), cid(5)});
    for (int i = 1; i <= 5; ++i) {
        auto f = seq->next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->id, cid(i));
        EXPECT_EQ(f->data, "object " + std::to_string(i));
    }
    // The end of the sequence is an empty result, not an exception.
    EXPECT_FALSE(seq->next());
    repo->close();
}

TEST_F(RemoteRepositoryTest, AMissingThirdObjectIsRaisedAtItsPositionAndTheRestIsDropped) {
    FakeServer server([](const SentRequest& r, FakeServer& s) {
        // Everything but a get is answered with nil. This serves the break_lock calls that the
        // test uses as an extra round trip.
        if (r.method != "get") return s.reply(r.msgid, Value());
        if (arg(r, "id")->as_bin()[0] == 3)
            return s.error(r.msgid, "ObjectNotFound", {FmtArg::bytes(id_of_byte(3)), FmtArg("/srv/repo")});
        s.reply(r.msgid, object_for(r));
    });
    auto repo = connect(server);
    auto seq = repo->get_many({cid(1), cid(2), cid(3), cid(4), cid(5)});
    EXPECT_TRUE(seq->next());
    EXPECT_TRUE(seq->next());
    // The two good objects have been handed out first; the error belongs to the third call of
    // next(). Its text names the repository as the client knows it, not by the "/srv/repo" that
    // the server sent.
    std::string err = coded_error_of([&] { seq->next(); });
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "03";
    EXPECT_EQ(err, "17: Object with key " + hex + " not found in repository ssh://user@host/srv/repo.");
    // Once it has thrown, the sequence is at its end: objects 4 and 5 are not handed out even
    // though the server has answered for them.
    EXPECT_FALSE(seq->next());
    // Destroying the sequence gives up the replies that nobody will read. Those still under way
    // have to be dropped when they arrive, or they would pile up as stored responses.
    seq.reset();
    repo->break_lock();  // another round trip: the replies for 4 and 5 have come by now
    EXPECT_EQ(repo->stored_responses(), 0u);
    repo->close();
}

TEST_F(RemoteRepositoryTest, AnAbandonedSequenceLeavesNoStoredReplies) {
    FakeServer server([](const SentRequest& r, FakeServer& s) {
        s.reply(r.msgid, r.method == "get" ? object_for(r) : Value());
    });
    auto repo = connect(server);
    std::vector<ChunkId> ids;
    // Far more ids than are read: one result is taken and the sequence is dropped with the rest
    // unread.
    for (int i = 1; i <= 150; ++i) ids.push_back(cid(i));
    auto seq = repo->get_many(ids);
    ASSERT_TRUE(seq->next());
    seq.reset();
    // A full round trip makes the client read what the server sent earlier, so that the count
    // below also covers replies which arrived after the sequence was gone.
    repo->break_lock();
    EXPECT_EQ(repo->stored_responses(), 0u);
    repo->close();
}

TEST_F(RemoteRepositoryTest, APutWithoutWaitingReportsItsFailureThroughAsyncResponse) {
    FakeServer server([](const SentRequest& r, FakeServer& s) {
        if (r.method == "put" && arg(r, "data")->as_bin() == "bad")
            return s.error(r.msgid, "IntegrityError", {FmtArg("object too large")});
        s.reply(r.msgid, Value());
    });
    auto repo = connect(server);
    // The last argument, false, tells put not to wait for the reply. The outcome is left for
    // async_response to collect.
    repo->put(cid(1), "good", false);
    repo->put(cid(2), "bad", false);  // returns: its failure is not known yet
    // Called without an argument, async_response waits for outstanding replies, and it throws the
    // error of the failed put although that put returned normally long before.
    EXPECT_EQ(coded_error_of([&] { repo->async_response(); }), "90: Data integrity error: object too large");
    // The failure is reported once. After that nothing is outstanding, so both the waiting and the
    // non-waiting form give an empty result.
    EXPECT_FALSE(repo->async_response());
    EXPECT_FALSE(repo->async_response(false));
    EXPECT_EQ(repo->stored_responses(), 0u);
    repo->close();
    std::vector<std::string> m = server.methods();
    // Both puts reached the server: the failure of one does not take the other back.
    EXPECT_EQ(std::count(m.begin(), m.end(), "put"), 2);
}

TEST_F(RemoteRepositoryTest, TheUploadBufferLetsPutsGoWithoutWaitingForTheWire) {
    FakeServer server([](const SentRequest& r, FakeServer& s) { s.reply(r.msgid, Value()); });
    RemoteOptions o;
    // The thirty puts of 100,000 bytes come to 3,000,000 bytes, more than is likely to leave in
    // one write, so requests wait in the buffer in pieces.
    o.upload_buffer = 1;
    auto repo = connect(server, o);
    std::string data(100000, 'x');
    for (int i = 1; i <= 30; ++i) repo->put(cid(i), data, false);
    // Collects the replies until none is outstanding, so that any failed put would throw here,
    // before the connection is closed.
    while (repo->async_response()) {
    }
    repo->close();
    std::vector<SentRequest> reqs = server.requests();
    size_t puts = 0;
    for (const auto& r : reqs)
        if (r.method == "put") {
            ++puts;
            // Comparing the whole payload shows that requests written in several parts arrive
            // complete and unmixed.
            EXPECT_EQ(arg(r, "data")->as_bin(), data);
        }
    EXPECT_EQ(puts, 30u);
}

TEST_F(RemoteRepositoryTest, PreloadedIdsAreAskedAheadAndTakenOverByGetMany) {
    FakeServer server([](const SentRequest& r, FakeServer& s) {
        // With raise_missing false a nil result stands for a missing object, so the server needs
        // no error reply for it.
        if (r.method != "get" || arg(r, "id")->as_bin()[0] == 2) return s.reply(r.msgid, Value());  // 2 is missing
        s.reply(r.msgid, object_for(r));
    });
    auto repo = connect(server);
    // Preloading puts the ids in a queue and returns no data. The replies are kept until a
    // get_many with is_preloaded claims them.
    repo->preload({cid(1), cid(2), cid(3)});
    repo->break_lock();  // any call sends preloads while the queue is idle
    auto seq = repo->get_many({cid(1), cid(2), cid(3)}, {.is_preloaded = true});
    EXPECT_EQ(seq->next()->data, "object 1");
    // A missing object takes its place in the sequence as an entry without data. Unlike the error
    // in the raising form, it does not end the sequence, and object 3 follows.
    EXPECT_EQ(seq->next()->data, std::nullopt);
    EXPECT_EQ(seq->next()->data, "object 3");
    EXPECT_FALSE(seq->next());
    repo->close();
    // Counts the gets to show that get_many took over the preloaded requests. Had it asked again
    // there would be six.
    size_t gets = 0;
    for (const auto& r : server.requests()) {
        if (r.method != "get") continue;
        ++gets;
        EXPECT_EQ(r.args.size(), 2u);  // id and raise_missing (false); read_data takes the server's default
        EXPECT_FALSE(arg(r, "raise_missing")->as_bool());
    }
    EXPECT_EQ(gets, 3u);
}

TEST_F(RemoteRepositoryTest, TheServersErrorsAreRebuiltAsOurOwnClasses) {
    struct Case {
        std::string cls;
        FmtArgs args;
        std::string expected;
    };
    // The number before each expected text is the exit code of the rebuilt error. Where a class
    // names the repository, the "/x" of the server gives way to the client's own location; other
    // arguments, such as the lock name or the two sizes, are used as sent.
    const std::vector<Case> cases = {
        {"Error", {FmtArg("boom")}, "2: Error: boom"},
        {"DoesNotExist", {FmtArg("/x")}, "13: Repository ssh://user@host/srv/repo does not exist."},
        {"AlreadyExists", {FmtArg("/x")}, "10: A repository already exists at ssh://user@host/srv/repo."},
        {"InvalidRepository", {FmtArg("/x")},
         "15: ssh://user@host/srv/repo is not a valid repository. Check the repository config."},
        {"PathNotAllowed", {FmtArg("/elsewhere/")}, "83: Repository path not allowed: /elsewhere/"},
        {"InvalidRPCMethod", {FmtArg("get")}, "82: RPC method get is not valid"},
        {"LockTimeout", {FmtArg("lk")}, "73: Failed to create/acquire the lock lk (timeout)."},
        {"LockFailed", {FmtArg("lk"), FmtArg("why")}, "72: Failed to create/acquire the lock lk (why)."},
        {"NotLocked", {FmtArg("lk")}, "74: Failed to release the lock lk (was not locked)."},
        {"NotMyLock", {FmtArg("lk")}, "75: Failed to release the lock lk (was/is locked, but not by me)."},
        {"NoManifestError", {}, "26: Repository has no manifest."},
        {"InsufficientFreeSpaceError", {FmtArg("1 GB"), FmtArg("2 MB")},
         "14: Insufficient free space to complete the transaction (required: 1 GB, available: 2 MB)."},
        {"PathPermissionDenied", {FmtArg("/p")}, "21: Permission denied to /p."},
    };
    // Steps through the table on the server's side, in line with the loop on the client's side.
    // This holds because each break_lock sends exactly one request and close does not reach the
    // handler.
    size_t next = 0;
    FakeServer server([&](const SentRequest& r, FakeServer& s) {
        const Case& c = cases[next++];
        s.error(r.msgid, c.cls, c.args);
    });
    auto repo = connect(server);
    for (const Case& c : cases) EXPECT_EQ(coded_error_of([&] { repo->break_lock(); }), c.expected) << c.cls;
    repo->close();
}

TEST_F(RemoteRepositoryTest, LockErrorsAreTheStoreLocksAsFromALocalRepository) {
    // A current server's lock is the store lock: a handler of that family
    // catches its errors from a remote repository as from a local one, and
    // one of the older format's file-system lock catches none of them.
    const std::vector<std::string> classes = {"LockTimeout", "LockFailed", "NotLocked", "NotMyLock"};
    size_t next = 0;
    FakeServer server([&](const SentRequest& r, FakeServer& s) {
        // All four classes get two arguments although LockFailed alone has a use for the second. A
        // surplus argument must not keep an error from being rebuilt.
        s.error(r.msgid, classes[next++], {FmtArg("lk"), FmtArg("why")});
    });
    auto repo = connect(server);
    for (const auto& cls : classes) {
        // The handlers of the file-system lock stand first, so an error that belonged to both
        // families would be caught there and fail the test.
        try {
            repo->break_lock();
            ADD_FAILURE() << cls << ": no error";
        } catch (const fslocking::LockError&) {
            ADD_FAILURE() << cls << ": the file-system lock's family";
        } catch (const fslocking::LockErrorT&) {
            ADD_FAILURE() << cls << ": the file-system lock's family";
        } catch (const storelocking::LockError& e) {
            // The store lock has two base classes, one for LockTimeout and one for the other
            // three. Code that wants every lock error must catch both.
            EXPECT_EQ(cls, "LockTimeout") << e.get_message();
        } catch (const storelocking::LockErrorT& e) {
            EXPECT_NE(cls, "LockTimeout") << e.get_message();
        }
    }
    repo->close();
}

TEST_F(RemoteRepositoryTest, AnUnknownServerFailureIsAnRPCErrorWithTheServersReport) {
    FakeServer server([](const SentRequest& r, FakeServer& s) {
        s.error(r.msgid, "ZeroDivisionError", {FmtArg("division by zero")});
    });
    auto repo = connect(server);
    try {
        repo->break_lock();
        FAIL() << "no error";
    } catch (const RemoteRepository::RPCError& e) {
        // ZeroDivisionError has no counterpart in the client, so the name is carried as text. The
        // short and full reports are the ones that the fake server puts into each error reply.
        EXPECT_EQ(e.exception_class(), "ZeroDivisionError");
        EXPECT_EQ(e.get_message(), "short text");
        EXPECT_EQ(e.exception_full(), "full\nreport");
        // The server's report is shown in place of a local stack trace, which would say nothing
        // about a failure on the other side.
        EXPECT_FALSE(e.traceback());
    }
    repo->close();
}

TEST_F(RemoteRepositoryTest, TheVersionGateRefusesNewerOperationsAndSendsNothing) {
    // The server claims to be 2.0.0b13, one beta below the b14 that the refused operations
    // require. It would answer any request with an empty array, so a refusal can come from the
    // client alone.
    FakeServer server([](const SentRequest& r, FakeServer& s) { s.reply(r.msgid, Value(msgpack::Array{})); },
                      {2, 0, 0, -3, 13});
    auto repo = connect(server);
    EXPECT_EQ(coded_error_of([&] { repo->store_access().move("archives/a", StoreMove::soft_delete()); }),
              "84: Vesk server is too old for store_move. Required version 2.0.0b14");
    // The gate depends on the arguments as well as the method: store_list with deleted set needs
    // b14, and the same call without it goes through below.
    EXPECT_EQ(coded_error_of([&] { repo->store_access().list("archives", true); }),
              "84: Vesk server is too old for store_list deleted=True. Required version 2.0.0b14");
    EXPECT_EQ(repo->store_access().list("archives", false).size(), 0u);
    repo->close();
    // A single store_list shows that the two refused operations were stopped before anything was
    // written to the connection.
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"negotiate", "open", "info", "store_list", "close"}));
}

TEST_F(RemoteRepositoryTest, AServerOlderThanB9CannotOpenAndIsSentNoOpen) {
    FakeServer server([](const SentRequest&, FakeServer&) {}, {2, 0, 0, -3, 8});
    // Built without connect(), because enter() is expected to throw and the object is examined
    // afterwards.
    RemoteRepository repo(location, server.channel());
    EXPECT_EQ(coded_error_of([&] { repo.enter(); }),
              "84: Vesk server is too old for open v1_or_v2=False. Required version 2.0.0b9");
    EXPECT_FALSE(repo.connected());
    // The version is known from the negotiate reply, so the refusal comes before open. The client
    // still says close, as the conversation itself is in order.
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"negotiate", "close"}));
}

TEST_F(RemoteRepositoryTest, TheConnectionEndingDuringTheHandshakeHintsAtTheServer) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    // The same socket serves for reading and writing, and -1 stands where a separate descriptor
    // for the server's error output would be. The other end is closed already, so the first
    // exchange finds the connection gone.
    RemoteRepository repo(location, RemoteRepository::Channel{sv[0], sv[0], -1});
    EXPECT_EQ(coded_error_of([&] { repo.enter(); }),
              "81: Connection closed by remote host. Is vesk working on the server?");
}

TEST_F(RemoteRepositoryTest, SomethingOtherThanAMapFromTheServerIsUnexpectedData) {
    // A MessagePack array of 1, 2 and 3: well-formed data, but no message, since messages are
    // maps. The bytes are not readable text and so appear as hex in the error.
    FakeServer server([](const SentRequest&, FakeServer& s) { s.send_raw("\x93\x01\x02\x03"); });
    auto repo = connect(server);
    EXPECT_EQ(coded_error_of([&] { repo->break_lock(); }),
              "86: Got unexpected RPC data format from server:\n93 01 02 03");
    // The conversation has broken down by now, and whether close() then throws is left open here.
    try {
        repo->close();
    } catch (...) {
    }
}

TEST_F(RemoteRepositoryTest, PushedLogRecordsGoToTheClientsLoggers) {
    FakeServer server([](const SentRequest& r, FakeServer& s) {
        ServeLogRecord rec{"vesk.repository", 30, "repository.cpp", 12, "server says %s", {FmtArg("hello")}, "f"};
        msgpack::Packer p;
        remote::pack_log_push(p, rec);
        // The record is sent ahead of the reply on the same stream. The client has to handle it
        // while waiting, so it is in the log by the time break_lock returns.
        s.send_raw(p.buffer());
        s.reply(r.msgid, Value());
    });
    auto repo = connect(server);
    repo->break_lock();
    EXPECT_TRUE(logs.contains("server says hello")) << logs.all();
    repo->close();
}

TEST_F(RemoteRepositoryTest, PushedRecordsCreateNoLoggersOfTheServersNames) {
    // Every record a fresh name, one of them dotted 100,000 deep: were each
    // made a logger with its chain of parents, a server could fill memory
    // or the stack.
    std::string deep;
    // The name has 100,001 parts; code that walked or built the chain of parents one call per part
    // would go that deep.
    for (int i = 0; i < 100000; ++i) deep += "x.";
    deep += "leaf";
    FakeServer server([deep](const SentRequest& r, FakeServer& s) {
        for (const std::string& name : {std::string("vesk.repository.made.up"), deep}) {
            // The message holds the first ten characters of the name, enough to tell the two
            // records apart in the log: "vesk.repos" and "x.x.x.x.x.".
            ServeLogRecord rec{name, 30, "repository.cpp", 12, "from %s", {FmtArg(name.substr(0, 10))}, "f"};
            msgpack::Packer p;
            remote::pack_log_push(p, rec);
            s.send_raw(p.buffer());
        }
        s.reply(r.msgid, Value());
    });
    auto repo = connect(server);
    repo->break_lock();
    EXPECT_TRUE(logs.contains("from vesk.repos")) << logs.all();
    EXPECT_TRUE(logs.contains("from x.x.x.x.x.")) << logs.all();
    // Asking for the nearest logger shows what exists now. Had the record created its own logger,
    // the two addresses would differ.
    EXPECT_EQ(&nearest_logger("vesk.repository.made.up"), &nearest_logger("vesk.repository"));
    // No part of the deep name is known, so the lookup ends at the root logger.
    EXPECT_EQ(&nearest_logger(deep), &nearest_logger(""));
    repo->close();
}

TEST_F(RemoteRepositoryTest, ListAndStoreListRepliesAreCheckedBeforeUse) {
    // Both replies are arrays of pairs, the right outer form, with one wrong field: an id of 5
    // bytes in the first, and true where a size belongs in the second.
    FakeServer server([](const SentRequest& r, FakeServer& s) {
        if (r.method == "list")
            return s.reply(r.msgid, Value::array({Value::array({Value::bin("short"), Value(5)})}));
        s.reply(r.msgid, Value::array({Value::array({Value::str("name"), Value(true)})}));
    });
    auto repo = connect(server);
    EXPECT_EQ(coded_error_of([&] { repo->list(); }),
              "86: Got unexpected RPC data format from server:\nan object id that is not 32 bytes");
    // The earlier refusal concerned the contents of one reply, not the stream, so the same
    // connection can carry this call and report its own error.
    EXPECT_EQ(coded_error_of([&] { repo->store_access().list("archives"); }),
              "86: Got unexpected RPC data format from server:\na store listing entry of the wrong form");
    repo->close();
}

// The sweep of old temporaries is the server's, and its count comes back. A
// server that cannot sweep answers null, and one of an earlier version
// refuses the request as InvalidRPCMethod: both mean "not offered", and the
// conversation goes on. Any other failure is raised, as is a reply that is
// no count.
TEST_F(RemoteRepositoryTest, TheSweepOfOldTemporariesIsTheServers) {
    using Answer = std::function<void(const SentRequest&, FakeServer&)>;
    // The value is captured by copy, because the returned handler outlives this call and its
    // parameter.
    auto replying = [](Value v) -> Answer { return [v](const SentRequest& r, FakeServer& s) { s.reply(r.msgid, v); }; };
    auto failing = [](std::string cls) -> Answer {
        return [cls](const SentRequest& r, FakeServer& s) { s.error(r.msgid, cls, {FmtArg("remove_stale_temporaries")}); };
    };
    const std::string not_a_count = "86: Got unexpected RPC data format from server:\na count of removed files that is not a count";
    struct Case {
        std::string what;
        Answer answer;
        std::string outcome;  // the count, "nothing", or the error
    };
    const std::vector<Case> cases = {
        {"a count", replying(Value(3)), "3"},
        {"none removed", replying(Value(0)), "0"},
        {"a repository that cannot sweep", replying(Value()), "nothing"},
        {"a server of an earlier version", failing("InvalidRPCMethod"), "nothing"},
        {"a failure of the server's storage", failing("OSError"), "other: short text"},
        {"a negative count", replying(Value(-1)), not_a_count},
        {"text", replying(Value::str("3")), not_a_count},
        {"an array", replying(Value::array({Value(3)})), not_a_count},
    };
    // Advanced by the sweep requests alone. The break_lock calls in between are answered before
    // the table is touched, which keeps the case and the loop in step.
    size_t next = 0;
    FakeServer server([&](const SentRequest& r, FakeServer& s) {
        if (r.method == "break_lock") return s.reply(r.msgid, Value());
        cases[next++].answer(r, s);
    });
    auto repo = connect(server);
    for (const Case& c : cases) {
        std::string outcome;
        // The count and the error share one outcome string. A nil reply gives an empty optional,
        // shown as "nothing", so that it stays distinct from the count 0.
        std::string error = coded_error_of([&] {
            std::optional<uint64_t> n = repo->remove_stale_temporaries();
            outcome = n ? std::to_string(*n) : "nothing";
        });
        // coded_error_of returns "no error" when nothing was thrown. An error without an exit code
        // of its own, such as the one rebuilt from OSError, comes back with "other" in place of
        // the number.
        EXPECT_EQ(error == "no error" ? outcome : error, c.outcome) << c.what;
        // The conversation goes on after each.
        EXPECT_EQ(coded_error_of([&] { repo->break_lock(); }), "no error") << c.what;
    }
    repo->close();
    // The request carries no arguments: how old a temporary must be is not something the client
    // tells the server.
    for (const SentRequest& r : server.requests())
        if (r.method == "remove_stale_temporaries") {
            EXPECT_TRUE(r.args.empty());
        }
}

// ---------------------------------------------------------------- what a server's message may cost

// A client in a child process connects to a server that answers with
// `message` at once, whatever was asked, and hangs up when the client then
// says "close" (as it does once it has given up): the child's exit status
// and how far its peak resident set grew over what it started with.
struct ClientCost {
    int status = -1;
    double growth = 0;  // bytes
};

// The client runs in its own process, so that its peak memory can be measured apart from the
// test's. The child reports its starting size and connects; a thread in the parent plays the
// server; the exit status of the child tells how the client ended.
ClientCost client_in_child(const std::string& message) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    testsupport::Child child([&](int up, int) {
        ::close(sv[1]);
        // Sent before the client object exists, so that the growth includes everything the
        // connection allocates.
        testsupport::send_line(up, std::to_string(testsupport::current_rss_kib()));
        RemoteRepository repo(Location("ssh://host/repo"), RemoteRepository::Channel{sv[0], sv[0], -1});
        try {
            repo.enter();
            repo.close();
        } catch (const ErrorBase& e) {
            // The exit status is the error's own code, for instance 86 for unexpected data. A
            // failure reported as an RPC error has no code and becomes 2, which is also the code
            // of a plain Error; the table below does not tell these apart.
            return e.exit_code();
        } catch (const RPCErrorBase&) {
            return 2;
        }
        return 0;
    });
    ::close(sv[0]);
    // Blocks until the child has measured itself. The thread that sends the message starts after
    // this, so none of the message is in the starting size.
    const long base = std::stol(child.wait_line());
    // A thread is needed because the message is larger than the socket buffer: send blocks until
    // the child reads, while this function waits for the child to end. It is started after the
    // child was created, so the child does not inherit a process with several threads.
    std::thread server([&] {
        for (size_t off = 0; off < message.size();) {
            // The client may give up and exit in the middle of the message. MSG_NOSIGNAL turns the
            // resulting SIGPIPE, which would end the test program, into an error return. A send
            // may also take just part of the data, hence the offset.
            ssize_t n = ::send(sv[1], message.data() + off, message.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
        // Requests arrive in pieces of any size, so they are fed to an unpacker that yields a
        // value when one is complete.
        msgpack::Unpacker requests = msgpack::get_limited_unpacker("server");
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(sv[1], buf, sizeof buf);
            if (n <= 0) return;
            requests.feed(std::string_view(buf, static_cast<size_t>(n)));
            while (auto v = requests.next()) {
                const Value* m = v->find("m");
                if (m && m->is_str() && m->as_str() == "close") {
                    ::shutdown(sv[1], SHUT_RDWR);
                    return;
                }
            }
        }
    });
    testsupport::Child::End end = child.join_measured();
    ::shutdown(sv[1], SHUT_RDWR);
    // The shutdown above wakes the thread if it still blocks in send or read, so the join cannot
    // hang on a child that left without saying close. The descriptor is closed after the join,
    // when the thread has stopped using it.
    server.join();
    ::close(sv[1]);
    // Both sizes are in KiB and the result is in bytes.
    return {end.status, static_cast<double>(end.max_rss_kib - base) * 1024};
}

TEST_F(RemoteRepositoryTest, AMalformedReplyCostsLittleMemoryAndIsRefusedAtOnce) {
    const size_t big = 16'000'000;
    // Used for a reply just over the limit. The head has 6 bytes, the length prefix 5, and the
    // declared length is limit - 6 - 4, which adds up to limit + 1: one byte more than the
    // unpacker will hold.
    const uint32_t limit = static_cast<uint32_t>(msgpack::limited_buffer_size());
    // MessagePack lengths are big-endian. 16,000,000 comes out as the bytes 00 F4 24 00.
    auto be32 = [](uint32_t n) {
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    };
    // An array header with a 32-bit count and one byte per nil. Each byte on the wire could turn
    // into a full Value in memory, which is what makes this message costly to unpack.
    const std::string nils = "\xdd" + be32(big) + std::string(big, '\xc0');
    // The start of a reply to message 1, the first request of a connection: a map of two entries,
    // cut off just where the result should follow.
    const std::string reply_head = "\x82\xa1i\x01\xa1r";
    struct Case {
        const char* what;
        std::string message;
        int status;
    } cases[] = {
        {"an array of nils", nils, 86},
        {"a reply whose result is an array of nils", reply_head + nils, 2},
        {"a log record with an array of nils as its arguments, then no map",
         "\x81\xa1l\x84\xa4name\xa4vesk\xa5level\x32\xa3msg\xa2%s\xa4" "args" + nils + "\x05", 86},
        {"an error reply with an array of nils as its arguments",
         "\x83\xa1i\x01\xaf" "exception_class\xa1X\xae" "exception_args" + nils, 2},
        {"a reply declaring 4 GiB, then nothing", reply_head + "\xc6\xff\xff\xff\xff", 86},
        {"a reply declaring what cannot fit the limit, then nothing",
         reply_head + "\xc6" + be32(limit - static_cast<uint32_t>(reply_head.size()) - 4), 86},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientCost cost = client_in_child(c.message);
        std::printf("[ cost     ] %s (%zu bytes): peak resident set +%.1f MB, exit %d\n", c.what, c.message.size(),
                    cost.growth / 1e6, cost.status);
        EXPECT_EQ(cost.status, c.status);
        // Four times the message, and the read buffer with the allocator's slack.
        if (testsupport::peak_memory_is_meaningful()) {
            // For the two cases that merely declare a length the message is a few bytes long, so
            // the bound is practically the fixed part. Reserving the declared 4 GiB up front would
            // exceed it by far.
            EXPECT_LT(cost.growth, 4.0 * static_cast<double>(c.message.size()) + 3.0 * BUFSIZE);
        }
    }
}

// ---------------------------------------------------------------- the rate limit

TEST(SleepingBandwidthLimiter, SpendsATenthOfTheLimitPerPeriodWithBurstsOfTwoPeriods) {
    // The limiter reads the time and sleeps through the installed clock, so the test takes no real
    // time and can look at the sleeps afterwards.
    FakeClock clock(0, 100);
    ScopedClock use(clock);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    // Empties the pipe between steps, so that a short write comes from the quota and not from a
    // full pipe. The read end is non-blocking, which ends the loop once nothing is left.
    auto drain = [&] {
        char buf[65536];
        while (::read(p[0], buf, sizeof buf) > 0) {
        }
    };
    // The limit is 102,400 bytes a second, and a period is a tenth of a second, so each period
    // allows 10,240 bytes.
    SleepingBandwidthLimiter limiter(100 * 1024);  // --upload-ratelimit 100
    std::string data(100000, 'x');
    EXPECT_EQ(limiter.write(p[1], data), 10240u);  // the first period's quota
    EXPECT_EQ(limiter.write(p[1], data), 10240u);  // after sleeping out the period
    // Exactly one sleep: the first write had its quota at hand, and just the second had to wait
    // for a new period.
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_NEAR(clock.sleeps()[0], 0.1, 1e-9);
    drain();
    clock.advance(0.1);
    // A write below the quota goes out whole. A new period has begun, so 10,240 - 4,000 = 6,240
    // bytes remain for later.
    EXPECT_EQ(limiter.write(p[1], std::string_view(data).substr(0, 4000)), 4000u);
    clock.advance(5);  // idle: the unspent quota grows by one period per refill...
    EXPECT_EQ(limiter.write(p[1], std::string_view(data).substr(0, 4000)), 4000u);
    // Five idle seconds bring one refill and not fifty: 6,240 + 10,240 - 4,000 = 12,480.
    EXPECT_EQ(limiter.quota(), 6240u + 10240u - 4000u);
    clock.advance(5);  // ... to at most two periods' worth: the burst after idle time
    // The next refill would give 12,480 + 10,240 = 22,720, which the cap of two periods reduces to
    // 20,480.
    EXPECT_EQ(limiter.write(p[1], data), 20480u);
    drain();
    // A limit of 0 switches the quota off, and the whole 50,000 bytes go out in one call.
    SleepingBandwidthLimiter unlimited(0);
    EXPECT_EQ(unlimited.write(p[1], std::string_view(data).substr(0, 50000)), 50000u);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(RemoteCommandLines, SshAndServerPartsFollowTheOptions) {
    LogCapture logs("info");
    // With the variable unset, the idle limit is the default of 60 seconds, on which the
    // keep-alive interval of 20 in the expected words depends.
    testsupport::ScopedEnv no_limit_set("VESK_REMOTE_TIMEOUT", std::nullopt);
    RemoteOptions o;
    // The rsh option is split as a shell would do it, so the quoted path with a space stays one
    // word and loses its quotes.
    o.rsh = "ssh -i '/my key'";
    o.remote_path = "/opt/vesk";
    // Three forms of topic: a short one that gets the "vesk.debug." prefix, one outside the
    // repository topics that is not passed to the server, and a full name that is passed
    // unchanged.
    o.debug_topics = {"repository", "vesk.debug.files", "vesk.debug.repository_x"};
    EXPECT_EQ(ssh_cmd(Location("ssh://me@host:2222/repo"), o),
              (std::vector<std::string>{"ssh", "-i", "/my key", "-o", "ServerAliveInterval=20", "-o",
                                        "ServerAliveCountMax=3", "-p", "2222", "me@host"}));
    EXPECT_EQ(ssh_cmd(Location("ssh://host/repo"), {}),
              (std::vector<std::string>{"ssh", "-o", "ServerAliveInterval=20", "-o", "ServerAliveCountMax=3", "host"}));
    EXPECT_EQ(vesk_cmd(o), (std::vector<std::string>{"/opt/vesk", "serve", "--info",
                                                     "--debug-topic=vesk.debug.repository",
                                                     "--debug-topic=vesk.debug.repository_x"}));
}

// ssh's keep-alive follows the idle limit, unless the rsh words set it or
// the program is not ssh (a wrapper gets its words as written).
TEST(RemoteCommandLines, SshKeepsTheLinkAliveUnlessTheRshSaysOtherwise) {
    // The interval is a third of the idle limit, rounded up to whole seconds: 60 gives 20 and 100
    // gives 34. With a count of 3, ssh notices a dead link at about the time the client would give
    // up.
    struct Case {
        std::string rsh;
        double timeout;
        std::vector<std::string> added;  // between the rsh words and the host
    };
    const std::string every = "ServerAliveInterval=20", count = "ServerAliveCountMax=3";
    // An option counts as set whichever way ssh accepts it: attached to -o or separate, with "="
    // or a space, in any letter case. The name must match in full, so ServerAliveIntervalX does
    // not count. The program is judged by the last part of the first word's path, which makes
    // /usr/bin/ssh count and sshpass not.
    const std::vector<Case> cases = {
        {"ssh", 60, {"-o", every, "-o", count}},
        {"/usr/bin/ssh -F cfg", 60, {"-o", every, "-o", count}},
        {"ssh", 100, {"-o", "ServerAliveInterval=34", "-o", count}},
        {"ssh", 1, {"-o", "ServerAliveInterval=1", "-o", count}},
        {"ssh", 0, {}},  // no limit: ssh is left alone
        {"ssh -o ServerAliveInterval=5", 60, {"-o", count}},
        {"ssh -oserveraliveinterval=5", 60, {"-o", count}},
        {"ssh -o 'ServerAliveCountMax 9'", 60, {"-o", every}},
        {"ssh -o SERVERALIVECOUNTMAX=9 -oServerAliveInterval=2", 60, {}},
        {"ssh -o ServerAliveIntervalX=5", 60, {"-o", every, "-o", count}},
        {"my-ssh-wrapper --fast", 60, {}},
        {"sshpass -p pw ssh", 60, {}},
    };
    for (const Case& c : cases) {
        RemoteOptions o;
        o.rsh = c.rsh;
        o.timeout = c.timeout;
        // The words of the rsh option must come out first and unchanged, followed by the added
        // options and then the host. ssh takes what follows the host as the remote command, so
        // nothing may be added after it.
        std::vector<std::string> expected = shell_split(c.rsh);
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        expected.push_back("host");
        EXPECT_EQ(ssh_cmd(Location("ssh://host/repo"), o), expected) << c.rsh << " " << c.timeout;
    }
}

TEST(RemoteTimeout, TheVariableIsSecondsOrAClearError) {
    LogCapture logs("info");
    struct Case {
        std::optional<std::string> value;
        std::string outcome;  // the seconds, or the error
    };
    const std::string bad = "2: Error: Invalid VESK_REMOTE_TIMEOUT '";
    const std::string why = "': give the seconds to wait for a server that sends nothing (0: wait forever).";
    // Plain decimal digits with an optional fraction are accepted, so "1e3", "inf" and a leading
    // space are refused although a usual number parser would take them. Four hundred nines have
    // the right form but exceed what a double can hold, and are refused too.
    const std::vector<Case> cases = {
        {std::nullopt, "60"}, {"", "60"},  {"0", "0"},   {"1", "1"},  {"2.5", "2.5"}, {"007", "7"},
        {"abc", bad + "abc" + why},        {"-1", bad + "-1" + why}, {"1e3", bad + "1e3" + why},
        {" 5", bad + " 5" + why},          {"5s", bad + "5s" + why}, {"inf", bad + "inf" + why},
        {"nan", bad + "nan" + why},        {".", bad + "." + why},   {"1.", "1"},
        {std::string(400, '9'), bad + std::string(400, '9') + why},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so each case starts from the environment as it was
        // before.
        testsupport::ScopedEnv env("VESK_REMOTE_TIMEOUT", c.value);
        std::string got;
        std::string err = coded_error_of([&] {
            double v = remote_timeout();
            std::ostringstream out;
            out << v;
            got = out.str();
        });
        EXPECT_EQ(err == "no error" ? got : err, c.outcome) << c.value.value_or("(unset)");
    }
    // A bad value stops a client before it connects, and a client with a
    // limit asks the server to keep a long request alive in a third of it.
    {
        testsupport::ScopedEnv env("VESK_REMOTE_TIMEOUT", "soon");
        FakeServer server([](const SentRequest&, FakeServer&) {});
        RemoteRepository repo(Location("ssh://host/repo"), server.channel());
        // The variable is read in enter(), not in the constructor, which is why creating the
        // client above does not throw.
        EXPECT_EQ(coded_error_of([&] { repo.enter(); }), bad + "soon" + why);
        EXPECT_TRUE(server.methods().empty());
    }
    // A limit of 6 seconds must ask for a keep-alive every 2 seconds. With 0 the key is left out
    // altogether.
    for (double limit : {6.0, 0.0}) {
        FakeServer server([](const SentRequest&, FakeServer&) {});
        RemoteOptions o;
        o.timeout = limit;
        RemoteRepository repo(Location("ssh://host/repo"), server.channel(), {}, o);
        repo.enter();
        repo.close();
        const std::vector<SentRequest> sent = server.requests();
        ASSERT_FALSE(sent.empty());
        // The wish travels in the first request, negotiate, so the server knows it before any long
        // operation starts.
        const Value* cd = arg(sent[0], "client_data");
        ASSERT_TRUE(cd && cd->is_map());
        const Value* k = cd->find("keepalive");
        if (limit > 0) {
            // The interval is sent as a float even when it is a whole number, since a third of a
            // limit often is not.
            ASSERT_TRUE(k && k->is_float());
            EXPECT_DOUBLE_EQ(k->as_number(), 2.0);
        } else {
            EXPECT_EQ(k, nullptr);  // 0: no limit, nothing asked
        }
    }
}

// ---------------------------------------------------------------- a server that stops talking

// A server that owes a reply and sends nothing for the idle limit ends the
// call with the connection-closed error, and the conversation is given up:
// close() asks the server nothing more.
TEST_F(RemoteRepositoryTest, ASilentServerEndsTheCallAtTheIdleLimit) {
    struct Case {
        std::string what;
        std::function<void(const SentRequest&, FakeServer&)> handler;
        // Says whether the limit comes from the environment variable or from the options. Both
        // ways must give the same behaviour and the same message.
        bool by_environment;
    };
    const std::vector<Case> cases = {
        {"takes the request and never answers", [](const SentRequest&, FakeServer&) {}, false},
        {"sends half a reply, then nothing",
         [](const SentRequest& r, FakeServer& s) {
             // Half of a valid reply: the client has received bytes, but no complete message, and
             // must not wait for the rest beyond the limit.
             msgpack::Packer p;
             remote::pack_reply(p, r.msgid, Value::str("a reply that is never finished"));
             s.send_raw(p.buffer().substr(0, p.buffer().size() / 2));
         },
         false},
        {"answers only with debug records for a while, then nothing",
         [](const SentRequest&, FakeServer& s) {
             // A log record is a complete message but answers nothing, so the client goes on
             // waiting after it and the limit still ends the call.
             ServeLogRecord rec{"vesk.repository", 10, "repository.cpp", 1, "working", {}, "f"};
             msgpack::Packer p;
             remote::pack_log_push(p, rec);
             s.send_raw(p.buffer());
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Optional, because one case needs the variable set and the others do not. It is filled
        // before connect(), since the limit is looked up when the client enters.
        std::optional<testsupport::ScopedEnv> env;
        RemoteOptions o;
        if (c.by_environment) {
            env.emplace("VESK_REMOTE_TIMEOUT", "1");
        } else {
            o.timeout = 1;
        }
        FakeServer server(c.handler);
        auto repo = connect(server, o);
        const double start = real_clock().monotonic();
        EXPECT_EQ(coded_error_of([&] { repo->break_lock(); }),
                  "81: Connection closed by remote host. No reply from the server for 1 second (VESK_REMOTE_TIMEOUT).");
        // Well under anything a person would call a hang.
        EXPECT_LT(real_clock().monotonic() - start, 30);
        // The connection stays given up: a second call reports the same error and does not try the
        // server again.
        EXPECT_EQ(coded_error_of([&] { repo->break_lock(); }),
                  "81: Connection closed by remote host. No reply from the server for 1 second (VESK_REMOTE_TIMEOUT).");
        repo->close();
        EXPECT_FALSE(repo->connected());
        std::vector<std::string> m = server.methods();
        EXPECT_EQ(std::count(m.begin(), m.end(), "close"), 0) << "close was sent to a silent server";
    }
}

// A reply that answers no request of ours fails at once, even without any
// idle limit: a client that waited for it would wait forever.
TEST_F(RemoteRepositoryTest, AReplyToNoRequestIsAProtocolErrorAtOnce) {
    struct Case {
        std::string what;
        std::function<void(const SentRequest&, FakeServer&)> handler;
    };
    // The first three cases answer with an id that differs from every one in use, as adding a
    // number or flipping a bit does to the single request outstanding. In the last, the first copy
    // completes the request and the second finds nothing waiting.
    const std::vector<Case> cases = {
        {"an id never sent", [](const SentRequest& r, FakeServer& s) { s.reply(r.msgid + 1000, Value()); }},
        {"a bit flipped in the id", [](const SentRequest& r, FakeServer& s) { s.reply(r.msgid ^ 0x40, Value()); }},
        {"an error reply with an id never sent",
         [](const SentRequest& r, FakeServer& s) { s.error(r.msgid + 7, "Error", {FmtArg("x")}); }},
        {"the same reply twice",
         [](const SentRequest& r, FakeServer& s) {
             s.reply(r.msgid, Value());
             s.reply(r.msgid, Value());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(c.handler);
        RemoteOptions o;
        // With 0 there is no idle limit to end the call. A client that merely ignored the stray
        // reply would hang here, so the error has to come from checking the id.
        o.timeout = 0;
        auto repo = connect(server, o);
        std::string err = coded_error_of([&] {
            repo->break_lock();
            repo->break_lock();  // the duplicate of the first reply comes before the second's
        });
        // The message number between the two checked parts depends on the case and is left out of
        // the comparison.
        EXPECT_TRUE(err.starts_with("86: Got unexpected RPC data format from server:\na reply to message ")) << err;
        EXPECT_TRUE(err.ends_with(", which no request awaits")) << err;
        repo->close();
        std::vector<std::string> m = server.methods();
        // After a protocol error the stream can no longer be relied on, so close() ends the
        // connection without sending a request.
        EXPECT_EQ(std::count(m.begin(), m.end(), "close"), 0);
    }
}

// The real server keeps a request that runs three times the client's idle
// limit alive; the client takes the late reply.
TEST_F(RemoteRepositoryTest, ALongRequestOfTheRealServerDoesNotTripTheLimit) {
    class SlowCheck : public ServedRepository {
    public:
        std::string enter() override { return id_of_byte(0x42); }
        void leave(bool) override {}
        void call(const MethodSpec& m, const CallArgs&, msgpack::Packer& out) override {
            if (m.name == "info") {
                // The client reads its id and version from this map during enter().
                out.pack(Value::dict({{"id", Value::bin(id_of_byte(0x42))}, {"version", Value(3)}}));
                return;
            }
            // The long work itself: a check of a large repository.
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            out.pack(Value(true));
        }
    };
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    RepositoryServer server(ServerOptions{});
    auto opener = [](const OpenRequest&) -> std::unique_ptr<ServedRepository> { return std::make_unique<SlowCheck>(); };
    // Two openers are registered, and the same one serves for both, so the test does not depend on
    // which of them the server picks.
    server.set_openers(opener, opener);
    std::thread t([&] { server.serve_connection(sv[1], sv[1]); });
    // Destroyed after the client but before the thread object and the server, as the reverse of
    // their declaration. Destroying a thread that has not been joined ends the program, so this
    // also covers an early exit from the test.
    struct Join {
        std::thread& t;
        int fd;
        ~Join() {
            ::shutdown(fd, SHUT_RDWR);  // ends the conversation whatever the client did
            t.join();
            ::close(fd);
        }
    } join{t, sv[1]};
    RemoteOptions o;
    o.timeout = 1;
    RemoteRepository repo(location, RemoteRepository::Channel{sv[0], sv[0], -1}, {}, o);
    repo.enter();
    // A third of the client's limit of one second, as asked for in negotiate. The server knows it
    // as soon as enter() has returned.
    EXPECT_DOUBLE_EQ(server.keepalive_interval(), 1.0 / 3);
    EXPECT_EQ(coded_error_of([&] { EXPECT_TRUE(repo.check()); }), "no error");
    // The sign of life is a log record pushed while the request runs. Its arrival restarts the
    // client's idle limit, which is how a reply after 3 seconds gets past a limit of 1.
    EXPECT_TRUE(logs.contains("check is still running after 2 seconds")) << logs.all();
    repo.close();
}

}  // namespace
}  // namespace vesk
