// The remote client of the older format against a scripted server
// (support/fake_rpc_server.h): its gates, its arguments, its own error
// family, the rebuilt server errors and the rollback on a failed scope.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/fake_rpc_server.h"
#include "support/faulty_repository.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/fslocking.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/fdio.h"
#include "vesk/legacyremote.h"
#include "vesk/legacyrepository.h"
#include "vesk/remote.h"
#include "vesk/storelocking.h"
#include "vesk/version.h"

namespace vesk {
namespace {

using msgpack::Value;
using testsupport::cid;
using testsupport::coded_error_of;
using testsupport::FakeRpcServer;
using testsupport::LogCapture;
using testsupport::request_arg;
using testsupport::SentRequest;

// Keeps the order in which the arguments were sent, so comparisons against this list check the
// order as well as the names.
std::vector<std::string> arg_names(const SentRequest& r) {
    std::vector<std::string> names;
    for (const auto& [k, v] : r.args) names.push_back(k.as_str());
    return names;
}

// Returns copies in sending order, leaving out the handshake and other calls that a test is not
// looking at.
std::vector<SentRequest> requests_of(const FakeRpcServer& server, std::string_view method) {
    std::vector<SentRequest> out;
    for (const SentRequest& r : server.requests())
        if (r.method == method) out.push_back(r);
    return out;
}

// Replies to everything with null; "get" with the object "legacy N" for the
// id's first byte N, and a missing 3 as the server's default (raise_missing
// true) answers it.
void legacy_objects(const SentRequest& r, FakeRpcServer& s) {
    if (r.method != "get") return s.reply(r.msgid, Value());
    // The cast keeps bytes from 0x80 up positive: the stream test asks for ids up to 153, which
    // could otherwise come out as negative numbers where char is signed.
    int n = static_cast<unsigned char>(request_arg(r, "id")->as_bin()[0]);
    // Null when the client did not send the argument, which the next test treats the same as true.
    const Value* raise = request_arg(r, "raise_missing");
    if (n == 3) {
        // Reached only if a client passes raise_missing on as false. The missing-object test
        // relies on this: a client that did so would get null instead of the error it expects.
        if (raise && !raise->as_bool()) return s.reply(r.msgid, Value());
        return s.error(r.msgid, "ObjectNotFound", {FmtArg::bytes(std::string(32, '\x03')), FmtArg("/srv/old")});
    }
    s.reply(r.msgid, Value::bin("legacy " + std::to_string(n)));
}

// Shared setup for a client on a fake server's channel. The log capture is a member, so it is in
// place before a test body connects and also sees messages written on closing.
class LegacyRemoteTest : public ::testing::Test {
protected:
    LogCapture logs{"debug"};
    Location location{"ssh://user@host/srv/old"};

    // Entering costs three requests, negotiate, open and info, so a test's own first request has
    // index 3. The server must outlive the returned client, which is why tests declare it first.
    std::unique_ptr<LegacyRemoteRepository> connect(FakeRpcServer& server) {
        auto repo = std::make_unique<LegacyRemoteRepository>(location, server.channel());
        repo->enter();
        return repo;
    }
};

TEST_F(LegacyRemoteTest, OpensTheOlderFormatAndReportsItsVersion) {
    // The last argument is the repository version the fake reports, which the client has to hand
    // on through version().
    FakeRpcServer server(legacy_objects, parse_version("2.0.0"), 1);
    auto repo = connect(server);
    EXPECT_EQ(repo->version(), 1);
    EXPECT_EQ(repo->traits(), (RepositoryTraits{.remote = true, .legacy_format = true}));
    EXPECT_EQ(repo->repr(), "<LegacyRemoteRepository ssh://user@host/srv/old>");
    // Closed before the log checks, since the summary of sent messages is expected by then, and so
    // that "close" appears in the method list.
    repo->close();
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"negotiate", "open", "info", "close"}));
    // Index 1 is the open request, right after negotiate.
    SentRequest open = server.requests()[1];
    EXPECT_EQ(arg_names(open), (std::vector<std::string>{"path", "create", "lock_wait", "lock", "exclusive", "v1_or_v2"}));
    EXPECT_TRUE(request_arg(open, "v1_or_v2")->as_bool());
    EXPECT_TRUE(request_arg(open, "lock_wait")->is_nil());  // absent: the server waits without limit
    EXPECT_TRUE(logs.contains("LegacyRemoteRepository: ")) << logs.all();
    EXPECT_TRUE(logs.contains("messages sent")) << logs.all();
    EXPECT_FALSE(logs.contains("call_many:")) << logs.all();
}

// Every row of the gate table on the servers that tell its versions apart.
// A server older than 2.0.0a3 cannot even be opened, since info is gated,
// so its rows are tried on the client that failed to open: what passes the
// gate then meets the closed connection (80), what does not is refused (84)
// before anything is sent.
TEST_F(LegacyRemoteTest, TheGateTableOnServersOfEveryGeneration) {
    using Op = std::function<void(LegacyRemoteRepository&)>;
    // The name labels a row in failure output, while method is what must arrive at the server; the
    // two differ where one method is tried with several argument forms.
    struct Row {
        std::string name;
        std::string method;
        Op op;
    };
    // The order matters: each server below lists its expected outcomes by position. The plain
    // check and the one with max_duration=5 are separate rows because only the latter is gated.
    const std::vector<Row> rows = {
        {"check", "check", [](auto& r) { r.check(); }},
        {"check max_duration", "check", [](auto& r) { r.check(false, 5); }},
        {"commit", "commit", [](auto& r) { r.commit(); }},
        {"commit older forms", "commit", [](auto& r) { r.commit(false, 0.5); }},
        {"rollback", "rollback", [](auto& r) { r.rollback(); }},
        {"length", "length", [](auto& r) { r.length(); }},
        {"list", "list", [](auto& r) { r.list(); }},
        {"put", "put", [](auto& r) { r.put(cid(1), "x"); }},
        {"delete", "delete", [](auto& r) { r.delete_(cid(1)); }},
        {"save_key", "save_key", [](auto& r) { r.save_key("k"); }},
        {"load_key", "load_key", [](auto& r) { r.load_key(); }},
        {"break_lock", "break_lock", [](auto& r) { r.break_lock(); }},
        {"destroy", "destroy", [](auto& r) { r.destroy(); }},
        {"get_manifest", "get_manifest", [](auto& r) { r.get_manifest(); }},
        {"put_manifest", "put_manifest", [](auto& r) { r.put_manifest("m"); }},
        {"get", "get", [](auto& r) { r.get(cid(1)); }},
    };
    const std::string too_old = "84: Vesk server is too old for ";
    const std::string pass = "passes";
    const std::string no_check = too_old + "check max_duration=5. Required version 1.2.0a4";
    const std::string no_get = too_old + "get_manifest. Required version 2.0.0b8";
    const std::string no_put = too_old + "put_manifest. Required version 2.0.0b8";
    struct Server {
        std::string text;
        std::vector<std::string> expected;  // per row
    };
    // The versions sit around the gates: 1.2.0a3 is just below 1.2.0a4 for max_duration, 2.0.0b7
    // just below 2.0.0b8 for the manifest calls, and 2.0.0b9 is past them all.
    const std::vector<Server> servers = {
        {"1.0.0", {pass, no_check, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, no_get, no_put, pass}},
        {"1.2.0a3", {pass, no_check, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, no_get, no_put, pass}},
        {"2.0.0b7", {pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, no_get, no_put, pass}},
        {"2.0.0b9", {pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass, pass}},
    };
    for (const Server& sv : servers) {
        SCOPED_TRACE(sv.text);
        // Fatal, because the loop indexes expected by row and a list that is too short would be
        // read past its end.
        ASSERT_EQ(sv.expected.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].name);
            // A fresh server and client for each row, so that an operation such as destroy or
            // rollback cannot influence the next one.
            FakeRpcServer server(
                [](const SentRequest& r, FakeRpcServer& s) {
                    // Each reply has the type its method expects, so an operation that passes the
                    // gate ends without a format error. The empty list and the count 0 are both
                    // valid answers.
                    if (r.method == "get") return s.reply(r.msgid, Value::bin("data"));
                    if (r.method == "list") return s.reply(r.msgid, Value(msgpack::Array{}));
                    if (r.method == "check") return s.reply(r.msgid, Value(true));
                    if (r.method == "length") return s.reply(r.msgid, Value(0));
                    if (r.method == "load_key" || r.method == "get_manifest") return s.reply(r.msgid, Value::bin(""));
                    s.reply(r.msgid, Value());
                },
                parse_version(sv.text), 2);
            LegacyRemoteRepository repo(location, server.channel());
            const bool opens = parse_version(sv.text) >= parse_version("2.0.0a3");
            if (!opens) {
                // The older server accepts negotiate and open, then the client refuses info by
                // itself and closes, so info never shows up among the methods.
                EXPECT_EQ(coded_error_of([&] { repo.enter(); }), too_old + "info. Required version 2.0.0a3");
                EXPECT_EQ(server.methods(), (std::vector<std::string>{"negotiate", "open", "close"}));
            } else {
                repo.enter();
            }
            // Three requests have gone out by now in either case: negotiate, open and then info,
            // or close where opening failed. The operation's request would therefore be at this
            // index.
            size_t before = server.methods().size();
            std::string outcome = coded_error_of([&] { rows[i].op(repo); });
            // Through the gate: sent on an open connection, or meeting the
            // closed one (and nothing sent either way when refused).
            if (outcome == (opens ? "no error" : "80: Connection closed by remote host.")) outcome = pass;
            // Only the two accepted outcomes were turned into "passes". Any other text is kept, so
            // an unexpected error shows up in full in the comparison below. A refusal must also
            // leave the request count unchanged.
            if (outcome != pass) {
                EXPECT_EQ(server.methods().size(), before);
            } else if (opens) {
                EXPECT_EQ(server.methods().at(before), rows[i].method);
            }
            EXPECT_EQ(outcome, sv.expected[i]);
            // The client may be half opened or already closed here. How close() fares then is not
            // part of the table, and an exception from it must not stop the remaining rows.
            try {
                repo.close();
            } catch (...) {
            }
        }
    }
}

TEST_F(LegacyRemoteTest, AMissingObjectFailsWhateverRaiseMissingSays) {
    FakeRpcServer server(legacy_objects, parse_version("2.0.0"), 2);
    auto repo = connect(server);
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "03";
    const std::string not_found = "17: Object with key " + hex + " not found in repository ssh://user@host/srv/old.";
    // The caller's false is not sent: the request carries only id and read_data, as checked at the
    // end. The server therefore applies its own default and answers with an error.
    EXPECT_EQ(coded_error_of([&] { repo->get(cid(3), {.raise_missing = false}); }), not_found);
    // Asked a second time because coded_error_of yields only the code and text, while the class
    // and its message id need the exception itself.
    try {
        repo->get(cid(3), {.raise_missing = false});
        FAIL() << "no error";
    } catch (const LegacyRepository::ObjectNotFound& e) {
        EXPECT_EQ(e.msgid(), "LegacyRepository.ObjectNotFound");
    }
    // In a stream: the objects before it, then the failure at its position.
    auto seq = repo->get_many({cid(1), cid(2), cid(3), cid(4)}, {.raise_missing = false});
    // Id 3 is the third of four, so two objects must be delivered first. The failure may not be
    // raised early, when the stream is created.
    EXPECT_EQ(seq->next()->data, "legacy 1");
    EXPECT_EQ(seq->next()->data, "legacy 2");
    EXPECT_EQ(coded_error_of([&] { seq->next(); }), not_found);
    // Drops the stream with id 4 not yet taken, so its reply has to be discarded later and must
    // not be kept.
    seq.reset();
    // Preloaded: asked with the id alone, the same failure at its position.
    repo->preload({cid(5), cid(3)});
    // An unrelated request between the preload and its use: the replies to ids 5 and 3 must not be
    // taken for its answer, and must stay available to the get_many that follows.
    repo->break_lock();
    auto pre = repo->get_many({cid(5), cid(3)}, {.is_preloaded = true, .raise_missing = false});
    EXPECT_EQ(pre->next()->data, "legacy 5");
    EXPECT_EQ(coded_error_of([&] { pre->next(); }), not_found);
    pre.reset();
    // One more round trip after the second stream is gone, giving the client the chance to take in
    // and drop what is still outstanding before the count is checked.
    repo->break_lock();
    EXPECT_EQ(repo->stored_responses(), 0u);
    repo->close();
    for (const SentRequest& r : requests_of(server, "get")) {
        std::vector<std::string> names = arg_names(r);
        int n = static_cast<unsigned char>(request_arg(r, "id")->as_bin()[0]);
        // Id 5 is only ever preloaded, but id 3 is asked for both ways, so its requests are told
        // apart by the number of arguments: one for a preload, two for a normal get.
        if (n == 5 || (n == 3 && names.size() == 1)) {
            EXPECT_EQ(names, std::vector<std::string>{"id"}) << n;  // a preload
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"id", "read_data"})) << n;
        }
    }
}

TEST_F(LegacyRemoteTest, ServerErrorsAreRebuiltAsTheOlderFormatsClasses) {
    // One server error and what the client must make of it, either "code: text" for a rebuilt
    // class or "rpc" and the class name when none matches.
    struct Case {
        std::string cls;
        FmtArgs args;
        std::string expected;
    };
    // The server names the repository "/x", yet the expected texts for DoesNotExist, AlreadyExists
    // and CheckNeeded show this client-side location. Errors about other paths, such as "/p", keep
    // the server's argument.
    const std::string at = "ssh://user@host/srv/old";
    const std::vector<Case> cases = {
        {"Error", {FmtArg("boom")}, "2: Error: boom"},
        {"IntegrityError", {FmtArg("bad")}, "90: Data integrity error: bad"},
        {"DoesNotExist", {FmtArg("/x")}, "13: Repository " + at + " does not exist."},
        {"AlreadyExists", {FmtArg("/x")}, "10: A repository already exists at " + at + "."},
        {"CheckNeeded", {FmtArg("/x")}, "12: Inconsistency detected. Please run \"vesk check " + at + "\"."},
        {"PathPermissionDenied", {FmtArg("/p")}, "21: Permission denied to /p."},
        {"ParentPathDoesNotExist", {FmtArg("/p/q")}, "18: The parent path of the repo directory [/p/q] does not exist."},
        {"PathNotAllowed", {FmtArg("/elsewhere")}, "83: Repository path not allowed: /elsewhere."},
        {"InvalidRPCMethod", {FmtArg("store_list")}, "82: RPC method store_list is not valid."},
        {"LockTimeout", {FmtArg("lk")}, "73: Failed to create/acquire the lock lk (timeout)."},
        {"LockFailed", {FmtArg("lk"), FmtArg("why")}, "72: Failed to create/acquire the lock lk (why)."},
        {"NotLocked", {FmtArg("lk")}, "74: Failed to release the lock lk (was not locked)."},
        {"NotMyLock", {FmtArg("lk")}, "75: Failed to release the lock lk (was/is locked, but not by me)."},
        // No class of ours: the server's report, as any server error.
        {"InvalidRepository", {FmtArg("/x")}, "rpc InvalidRepository"},
        {"PathAlreadyExists", {FmtArg("/x")}, "rpc PathAlreadyExists"},
        {"NoManifestError", {}, "rpc NoManifestError"},
        {"InsufficientFreeSpaceError", {FmtArg("1 GB"), FmtArg("2 MB")}, "rpc InsufficientFreeSpaceError"},
        {"InvalidRepositoryConfig", {FmtArg("/x"), FmtArg("why")}, "rpc InvalidRepositoryConfig"},
        {"ZeroDivisionError", {FmtArg("division by zero")}, "rpc ZeroDivisionError"},
    };
    // Shared by the handler and, in effect, by the loop: each break_lock sends one request and
    // uses up one case. A second request per call would pair errors with the wrong expectations.
    size_t next = 0;
    FakeRpcServer server(
        [&](const SentRequest& r, FakeRpcServer& s) {
            const Case& c = cases[next++];
            s.error(r.msgid, c.cls, c.args);
        },
        parse_version("2.0.0"), 2);
    auto repo = connect(server);
    for (const Case& c : cases) {
        std::string got;
        // The two handlers tell a plain server report from a rebuilt error. The first adds the
        // "rpc" mark, so a class that wrongly gains or loses its mapping changes the string.
        try {
            repo->break_lock();
        } catch (const RemoteEngine::RPCError& e) {
            got = "rpc " + e.exception_class();
            EXPECT_EQ(e.get_message(), "short text");
        } catch (const ErrorBase& e) {
            got = std::to_string(e.exit_code()) + ": " + e.get_message();
        }
        EXPECT_EQ(got, c.expected) << c.cls;
    }
    repo->close();
}

TEST_F(LegacyRemoteTest, ItsErrorsAreAFamilyOfTheirOwn) {
    // Holds two type tests per error: the first must match what is thrown, the second is the
    // current client's class of the same name and must not.
    struct Case {
        std::string cls;
        std::function<bool(const std::exception&)> ours;
        std::function<bool(const std::exception&)> other;
    };
    // The argument serves only to carry the type T and is never dereferenced, so a null pointer is
    // enough. The pointer form of dynamic_cast yields null on a mismatch instead of throwing.
    auto is = []<class T>(T*) { return [](const std::exception& e) { return dynamic_cast<const T*>(&e) != nullptr; }; };
    const std::vector<Case> cases = {
        {"PathNotAllowed", is((legacyremote::PathNotAllowed*)nullptr), is((remote::PathNotAllowed*)nullptr)},
        {"InvalidRPCMethod", is((legacyremote::InvalidRPCMethod*)nullptr), is((remote::InvalidRPCMethod*)nullptr)},
        {"LockTimeout", is((fslocking::LockTimeout*)nullptr), is((storelocking::LockTimeout*)nullptr)},
        {"ObjectNotFound", is((LegacyRepository::ObjectNotFound*)nullptr), is((Repository::ObjectNotFound*)nullptr)},
        {"DoesNotExist", is((LegacyRepository::DoesNotExist*)nullptr), is((Repository::DoesNotExist*)nullptr)},
    };
    size_t next = 0;
    FakeRpcServer server(
        [&](const SentRequest& r, FakeRpcServer& s) {
            // Once every case is used up the next request ends the connection, which the
            // ConnectionClosed check below depends on.
            if (next == cases.size()) return s.hang_up();
            // Every class gets two arguments, although LockTimeout and DoesNotExist are also
            // rebuilt from one; only the resulting type matters here.
            s.error(r.msgid, cases[next++].cls, {FmtArg("a"), FmtArg("b")});
        },
        parse_version("2.0.0"), 2);
    auto repo = connect(server);
    for (const Case& c : cases) {
        EXPECT_TRUE(testsupport::throws<std::exception>(
            [&] { repo->break_lock(); },
            [&](const std::exception& e) {
                EXPECT_TRUE(c.ours(e)) << c.cls;
                EXPECT_FALSE(c.other(e)) << c.cls;
            })) << c.cls << ": no error";
    }
    // The engine's own errors too: the connection ending, the gate.
    try {
        // Handlers are tried in order, so the current client's class comes first: if the older one
        // were derived from it, the exception would land there and fail the test.
        repo->break_lock();
        ADD_FAILURE() << "no error";
    } catch (const remote::ConnectionClosed&) {
        ADD_FAILURE() << "the current client's ConnectionClosed";
    } catch (const legacyremote::ConnectionClosed& e) {
        EXPECT_EQ(e.get_message(), "Connection closed by remote host.");
    }
    // The connection has already ended, so an error from closing is of no interest.
    try {
        repo->close();
    } catch (...) {
    }
    // A server gone silent, and a reply to no request: the engine's give-ups.
    struct GiveUp {
        // Each case gives the server's behaviour, the class the client must throw and the current
        // client's class that it must not be.
        std::string what;
        FakeRpcServer::Handler handler;
        std::function<bool(const std::exception&)> ours, other;
    };
    const std::vector<GiveUp> give_ups = {
        {"silence", [](const SentRequest&, FakeRpcServer&) {},
         is((legacyremote::ConnectionClosedWithHint*)nullptr), is((remote::ConnectionClosed*)nullptr)},
        {"a reply to no request", [](const SentRequest& r, FakeRpcServer& s) { s.reply(r.msgid + 9, Value()); },
         is((legacyremote::UnexpectedRPCDataFormatFromServer*)nullptr),
         is((remote::UnexpectedRPCDataFormatFromServer*)nullptr)},
    };
    for (const GiveUp& g : give_ups) {
        FakeRpcServer quiet(g.handler, parse_version("2.0.0"), 2);
        RemoteOptions o;
        // Without a limit the silent server would keep the client waiting forever, since its
        // handler never replies.
        o.timeout = 1;
        LegacyRemoteRepository given_up(location, quiet.channel(), {}, o);
        given_up.enter();
        EXPECT_TRUE(testsupport::throws<std::exception>(
            [&] { given_up.break_lock(); },
            [&](const std::exception& e) {
                EXPECT_TRUE(g.ours(e)) << g.what << ": " << e.what();
                EXPECT_FALSE(g.other(e)) << g.what;
            })) << g.what << ": no error";
        // Not wrapped in a try, so closing after a give-up must not throw.
        given_up.close();
    }
        FakeRpcServer old([](const SentRequest&, FakeRpcServer&) {}, parse_version("1.0.0"), 1);
    // Version 1.0.0 lies below the 2.0.0a3 needed for info, so enter() itself runs into the gate
    // and no operation is needed to provoke the error.
    LegacyRemoteRepository too_old(location, old.channel());
    try {
        too_old.enter();
        ADD_FAILURE() << "no error";
    } catch (const remote::RPCServerOutdated&) {
        ADD_FAILURE() << "the current client's RPCServerOutdated";
    } catch (const LegacyRemoteRepository::RPCServerOutdated& e) {
        EXPECT_EQ(e.msgid(), "LegacyRemoteRepository.RPCServerOutdated");
        EXPECT_EQ(e.method(), "info");
        EXPECT_EQ(e.required_version(), "2.0.0a3");
    }
}

// The scope as the command frame holds it: a failure inside sends
// "rollback" (and waits for it) before "close"; success sends none.
TEST_F(LegacyRemoteTest, AFailedScopeRollsBackBeforeClosing) {
    // The tail is what the server must have received after the three opening requests; fail
    // decides whether the scope is left by an exception.
    struct Case {
        std::string name;
        bool fail;
        std::string rollback_reply;  // "ok", "error", "none" (never answered)
        std::vector<std::string> tail;
    };
    const std::vector<Case> cases = {
        {"success", false, "ok", {"break_lock", "close"}},
        {"failure", true, "ok", {"break_lock", "rollback", "close"}},
        // A failing rollback does not replace the failure; close follows.
        {"rollback fails", true, "error", {"break_lock", "rollback", "close"}},
        // One that never answers uses up the grace: the channel is closed
        // without waiting any longer.
        {"rollback silent", true, "none", {"break_lock", "rollback"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(0, 100);
        // Installed before the server and the client are made, so the client's grace period is
        // measured on the fake clock from the start.
        ScopedClock use(clock);
        FakeRpcServer server(
            [&](const SentRequest& r, FakeRpcServer& s) {
                // Everything except rollback is answered with null, so break_lock succeeds in all
                // cases and only the rollback's fate varies.
                if (r.method != "rollback" || c.rollback_reply == "ok") return s.reply(r.msgid, Value());
                if (c.rollback_reply == "error") return s.error(r.msgid, "Error", {FmtArg("rollback failed")});
                s.go_silent();
                // Jumps past the grace period instead of sleeping through it. With the time used
                // up, the client must give up on the rollback and send no close.
                clock.advance(LegacyRemoteRepository::SHUTDOWN_GRACE + 1);
            },
            parse_version("2.0.0"), 1);
        LegacyRemoteRepository repo(location, server.channel());
        std::string outcome = coded_error_of([&] {
            // Leaving this scope by an exception skips guard.close(), and the guard's destruction
            // then has to roll back and close. On success the explicit close comes first and no
            // rollback is sent.
            RepositoryGuard guard(repo);
            repo.break_lock();
            if (c.fail) throw Error("the transfer step failed");
            guard.close();
        });
        // The failing rollback has an error of its own, "rollback failed", and this comparison
        // shows that it never takes the place of the one thrown inside the scope.
        EXPECT_EQ(outcome, c.fail ? "2: Error: the transfer step failed" : "no error");
        EXPECT_FALSE(repo.connected());
        std::vector<std::string> m = server.methods();
        // Fatal, because the iterator three places in would be invalid for a shorter list. A
        // failure with an answered rollback gives 3 + 3 requests, a silent one 3 + 2.
        ASSERT_GE(m.size(), 3u + c.tail.size());
        EXPECT_EQ(std::vector<std::string>(m.begin() + 3, m.end()), c.tail);
    }
}

TEST_F(LegacyRemoteTest, TheEngineHardeningHoldsForThisClientToo) {
    // The error stream's last words come before the connection's end.
    {
        int replies[2], err[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, replies), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        // The text is written and both far ends are closed before the client starts, so it finds
        // the message and the end of the connection waiting together and must report the message
        // first.
        write_all(err[1], "sh: 1: vesk: not found\n");
        ::close(err[1]);
        ::close(replies[1]);
        // A socket pair works both ways, so one descriptor serves for reading and for writing; the
        // pipe is the separate error stream.
        LegacyRemoteRepository repo(location, RemoteEngine::Channel{replies[0], replies[0], err[0]});
        // The connection ends before negotiation is done, which gives code 81 with the hint, not
        // the plain code 80.
        EXPECT_EQ(coded_error_of([&] { repo.enter(); }),
                  "81: Connection closed by remote host. Is vesk working on the server?");
        EXPECT_TRUE(logs.contains("stderr: sh: 1: vesk: not found")) << logs.all();
    }
    // An abandoned stream's replies are dropped as they come.
    FakeRpcServer server(legacy_objects, parse_version("2.0.0"), 2);
    auto repo = connect(server);
    std::vector<ChunkId> ids;
    // Makes 150 ids, from 4 to 153. Starting at 4 avoids id 3, which the handler answers with an
    // error.
    for (int i = 4; i < 154; ++i) ids.push_back(cid(i));
    auto seq = repo->get_many(ids);
    // One object is taken so that the stream is really under way when it is dropped, with up to
    // 149 replies left over.
    ASSERT_TRUE(seq->next());
    seq.reset();
    // To find its own answer the client has to get past the replies of the dropped stream, and
    // none of them may remain stored.
    repo->break_lock();
    EXPECT_EQ(repo->stored_responses(), 0u);
    repo->close();
}

TEST_F(LegacyRemoteTest, ListingsAndCountsAreCheckedAndStoreOperationsAreNotOffered) {
    FakeRpcServer server(
        [](const SentRequest& r, FakeRpcServer& s) {
            // A null limit is what an unlimited list() sends. It gets a second id of only five
            // bytes, while a limited call falls through to two proper ids.
            if (r.method == "list" && request_arg(r, "limit")->is_nil())
                return s.reply(r.msgid, Value::array({Value::bin(std::string(32, '\x01')), Value::bin("short")}));
            if (r.method == "list")
                return s.reply(r.msgid, Value::array({Value::bin(std::string(32, '\x01')),
                                                      Value::bin(std::string(32, '\x02'))}));
            // A negative count is a well-formed integer, so it passes decoding and only the
            // client's range check can reject it.
            if (r.method == "length") return s.reply(r.msgid, Value(-1));
            s.reply(r.msgid, Value());
        },
        parse_version("2.0.0"), 2);
    auto repo = connect(server);
    // The limit makes the server choose the good listing; the marker has no influence on this
    // handler.
    std::vector<ObjectListEntry> two = repo->list(10, cid(9));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].id, cid(2));
    // The reply contains bare ids, so there is no size to report and the entry holds 0.
    EXPECT_EQ(two[1].size, 0u);
    EXPECT_EQ(coded_error_of([&] { repo->list(); }),
              "86: Got unexpected RPC data format from server:\nan object id that is not 32 bytes");
    // Also shows that the rejected listing did not end the connection, since this request still
    // gets its answer and fails over the count.
    EXPECT_EQ(coded_error_of([&] { repo->length(); }),
              "86: Got unexpected RPC data format from server:\nan object count that is not a natural number");
    // The older format has no raw store: each of its operations is a
    // programming error that names it.
    for (const auto& [op, said] : testsupport::store_refusals(repo->store_access()))
        EXPECT_EQ(said, "LegacyRemoteRepository has no " + op + ": the older format has no store");
    repo->close();
}

}  // namespace
}  // namespace vesk
