// The fuzz targets of the older format on the checked-in fixtures: every good
// and damaged segment keeps the targets' promises (entries read back alike,
// recovery leaves a segment that reads cleanly), in every normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/remote.h"
#include "vesk/version.h"

namespace vesk::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(SegmentLogFuzzTarget, EveryFixtureKeepsThePromises) {
    const fs::path dir = fs::path(VESK_TEST_DATA) / "legacy" / "segments";
    size_t fed = 0;
    for (const auto& file : fs::directory_iterator(dir)) {
        SCOPED_TRACE(file.path().string());
        std::ifstream in(file.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(fuzz_segment(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        ++fed;
    }
    EXPECT_GE(fed, 11u);
    const std::string roster = R"({"shared": [["h", 1, 0]], "exclusive": []})";
    EXPECT_EQ(fuzz_fs_roster(reinterpret_cast<const uint8_t*>(roster.data()), roster.size()), 0);
}

TEST(LegacyFilesFuzzTarget, PristineAndDamagedFilesKeepThePromise) {
    std::vector<std::string> inputs = legacy_files_seeds();
    for (std::string s : legacy_files_seeds()) {
        inputs.push_back(s.substr(0, s.size() / 2));
        s[s.size() / 2] ^= 0x20;
        inputs.push_back(s);
    }
    for (char which : {'\0', '\1', '\2'}) inputs.push_back(std::string(1, which) + "\x81\xa7version\x01");
    for (const std::string& in : inputs)
        EXPECT_EQ(fuzz_legacy_files(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
}

// A server's side of the older format's conversation, whole and cut at
// every tenth byte: the client ends each in an error of its own, never a
// crash or a hang.
TEST(LegacyRemoteClientFuzzTarget, WholeAndCutConversationsEndCleanly) {
    using msgpack::Value;
    msgpack::Packer p;
    remote::pack_reply(p, 1, Value::dict({{"server_version", remote::version_to_value(parse_version("2.0.0b9"))}}));
    remote::pack_reply(p, 2, Value::bin(std::string(32, '\x42')));
    remote::pack_reply(p, 3, Value::dict({{"id", Value::bin(std::string(32, '\x42'))}, {"version", Value(1)}}));
    remote::pack_reply(p, 4, Value::bin("object a"));
    remote::ErrorReply e;
    e.msgid = 5;
    e.exception_class = "ObjectNotFound";
    e.exception_args = {FmtArg::bytes(std::string(32, '\x01')), FmtArg("/old")};
    remote::pack_error_reply(p, e);
    remote::pack_reply(p, 6, Value::array({Value::bin(std::string(32, '\x01')), Value(7)}));
    for (uint64_t msgid = 7; msgid <= 11; ++msgid) remote::pack_reply(p, msgid, Value());
    const std::string whole = p.take();
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < whole.size(); cut += 10) cuts.push_back(cut);
    cuts.push_back(whole.size());
    for (size_t cut : cuts)
        EXPECT_EQ(fuzz_rpc_legacy_client(reinterpret_cast<const uint8_t*>(whole.data()), cut), 0) << cut;
}

}  // namespace
}  // namespace vesk::fuzz
