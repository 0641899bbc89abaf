// The execution profile: what the sampler records of a busy function, the
// MessagePack form read back, hostile profile files, and the callgrind text.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/outcome.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/profiler.h"

using vesk::profiled_function;
using vesk::Profiler;
using vesk::ProfileData;
using vesk::testsupport::contains;

// Exported and not inlined, so that the sampler can name it.
extern "C" __attribute__((noinline)) uint64_t vesk_profiler_test_spin(double cpu_seconds) {
    // CPU time of the whole process, not wall time: a loaded machine that deschedules the test
    // makes the spin take longer but does not reduce the CPU it uses.
    auto cpu_now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
    };
    const double end = cpu_now() + cpu_seconds;
    // Volatile makes every store count, so the compiler cannot fold or drop the loop that the
    // sampler has to catch.
    volatile uint64_t x = 1;
    // The clock is read once per 10000 steps, so the time goes to this function's own loop rather
    // than to the clock call, and samples count as its self time.
    while (cpu_now() < end)
        for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x;
}

namespace {

// Of internal linkage: the executable exports no name for it.
__attribute__((noinline)) int profiler_test_internal(int x) { return x * 3 + 1; }

// A small profile whose numbers agree: the self counts 0 + 4 + 6 add up to the 10 samples. A
// function lists name, object, self and inclusive counts; a call lists caller index, callee index
// and samples, so {1, 2, 6} says that do_create called [unknown] in 6 samples.
ProfileData profile_example() {
    ProfileData p;
    p.handler = "do_create";
    p.failed = true;
    p.wall_seconds = 1.5;
    p.user_seconds = 1.25;
    p.system_seconds = 0.25;
    p.max_rss_kib = 12345;
    p.samples = 10;
    p.dropped = 2;
    p.functions = {{"main", "/bin/vesk", 0, 10}, {"do_create(Args&)", "/bin/vesk", 4, 10}, {"[unknown]", "", 6, 6}};
    p.calls = {{0, 1, 10}, {1, 2, 6}};
    return p;
}

}  // namespace

TEST(Profiler, SamplesTheFunctionThatUsesTheCpu) {
    Profiler profiler;
    profiler.start();
    vesk_profiler_test_spin(0.3);
    profiler.stop();
    profiler.stop();  // twice is harmless
    ProfileData p = profiler.result();
    // Fatal, because with no samples the sums and bounds below would hold trivially.
    ASSERT_GT(p.samples, 0u);
    uint64_t self_sum = 0;
    bool found = false;
    for (const auto& f : p.functions) {
        self_sum += f.self;
        EXPECT_LE(f.self, f.inclusive) << f.name;
        // Inclusive counts a function at most once per sample, however often it stands on the
        // stack.
        EXPECT_LE(f.inclusive, p.samples) << f.name;
        if (f.name == "vesk_profiler_test_spin") {
            found = true;
            EXPECT_GT(f.self, 0u);
        }
    }
    EXPECT_TRUE(found);
    // Each sample has exactly one innermost function, so the self counts add up to the total with
    // nothing lost or counted twice.
    EXPECT_EQ(self_sum, p.samples);
    for (const auto& c : p.calls) {
        // The indexes are checked fatally before the callee index is used to subscript the
        // functions.
        ASSERT_LT(c.caller, p.functions.size());
        ASSERT_LT(c.callee, p.functions.size());
        EXPECT_LE(c.samples, p.functions[c.callee].inclusive);
    }
}

// An address counts for the symbol that holds it, or for "[unknown]" of its
// object, never for the nearest name before it.
TEST(Profiler, AnAddressIsNamedOnlyByTheSymbolThatHoldsIt) {
    // An anonymous mapping is a valid address that belongs to no loaded object.
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The executable's path as the profiler reports it; the cases compare only the part after the
    // last slash.
    const std::string exe = profiled_function(reinterpret_cast<const void*>(&vesk_profiler_test_spin)).object;
    struct Case {
        const char* what;
        const void* address;
        std::string name;         // "": any name holding "getpid" (the C library has aliases)
        std::string object_ends;  // "" for no object
    } cases[] = {
        {"an exported function, inside", reinterpret_cast<const char*>(&vesk_profiler_test_spin) + 4,
         "vesk_profiler_test_spin", std::string(exe.substr(exe.rfind('/') + 1))},
        {"a function of internal linkage", reinterpret_cast<const char*>(&profiler_test_internal) + 1, "[unknown]",
         std::string(exe.substr(exe.rfind('/') + 1))},
        {"a library function", reinterpret_cast<const char*>(&::getpid) + 1, "", ".so.6"},
        {"memory of no object", static_cast<const char*>(page) + 100, "[unknown]", ""},
    };
    for (const auto& c : cases) {
        const ProfileData::Function f = profiled_function(c.address);
        if (c.name.empty())
            EXPECT_TRUE(f.name.find("getpid") != std::string::npos) << c.what << ": " << f.name;
        else
            EXPECT_EQ(f.name, c.name) << c.what;
        // An empty suffix would match any string, so the case of no object needs an exact
        // comparison.
        if (c.object_ends.empty())
            EXPECT_EQ(f.object, "") << c.what;
        else
            EXPECT_TRUE(std::string_view(f.object).ends_with(c.object_ends)) << c.what << ": " << f.object;
    }
    ::munmap(page, 4096);
    EXPECT_EQ(profiler_test_internal(1), 4);
}

// The buffer size of 4 leaves room for one sample at most; the rest of the spin must show up in
// the dropped count instead of vanishing.
TEST(Profiler, OnlyOneRunsAtATimeAndAFullBufferDropsSamples) {
    Profiler tiny(4);
    tiny.start();
    Profiler other;
    EXPECT_THROW(other.start(), vesk::ProgrammingError);
    vesk_profiler_test_spin(0.05);
    tiny.stop();
    ProfileData p = tiny.result();
    EXPECT_GT(p.dropped, 0u);
    EXPECT_LE(p.samples, 1u);
    // Once stopped, another may start.
    other.start();
    other.stop();
}

TEST(ProfileData, ReadsBackWhatItWrites) {
    const ProfileData p = profile_example();
    EXPECT_EQ(ProfileData::unpack(p.packb(), "p"), p);
    EXPECT_EQ(ProfileData::unpack(ProfileData{}.packb(), "p"), ProfileData{});
}

TEST(ProfileData, AnythingElseIsAnError) {
    using vesk::msgpack::Value;
    // Packs the valid example with one top-level field replaced, so that a case fails for that
    // field alone. A key that is not in the map changes nothing, and the case would then fail for
    // want of an error.
    auto with = [](const char* key, Value v) {
        Value m = vesk::msgpack::unpackb(profile_example().packb());
        for (auto& [k, val] : m.as_map())
            if (k.as_str() == key) val = std::move(v);
        return vesk::msgpack::packb(m);
    };
    const std::string good = profile_example().packb();
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"not MessagePack", "{\"type\": \"vesk_profile\"}"},
        {"truncated", good.substr(0, good.size() - 3)},
        {"trailing bytes", good + "x"},
        {"not a map", vesk::msgpack::packb(Value::array({Value(1)}))},
        {"another type", with("type", Value::str("other"))},
        {"another version", with("version", Value(2))},
        {"a field of the wrong type", with("samples", Value::str("10"))},
        {"a negative count", with("samples", Value(-1))},
        {"a short function record", with("functions", Value::array({Value::array({Value::str("f")})}))},
        {"a call to an unknown function", with("calls", Value::array({Value::array({Value(0), Value(7), Value(1)})}))},
        {"deep nesting", std::string(100, '\x91') + std::string(1, '\x01')},
        {"a huge array header", std::string("\xdd\xff\xff\xff\xff", 5)},
    };
    // The last two inputs are tiny but claim a lot: 100 nested one-element arrays around the
    // number 1, and an array header announcing 4294967295 elements with none following. They too
    // must end in an ordinary error that names the file.
    for (const auto& c : cases) {
        EXPECT_TRUE(vesk::testsupport::throws<vesk::Error>(
            [&] { ProfileData::unpack(c.data, "prof.bin"); },
            [&](const vesk::Error& e) {
                EXPECT_TRUE(contains(e.get_message(), "prof.bin is not a Vesk profile")) << c.what << ": " << e.get_message();
            })) << c.what;
    }
}

TEST(ProfileData, CallgrindTextHasFunctionAndCallRecords) {
    const std::string text = profile_example().to_callgrind();
    EXPECT_TRUE(contains(text, "events: Samples\n")) << text;
    EXPECT_TRUE(contains(text, "summary: 10\n")) << text;
    EXPECT_TRUE(contains(text, "ob=(1) /bin/vesk\nfl=(1) ???\nfn=(1) main\n0 0\n"
                               "cob=(1)\ncfl=(1)\ncfn=(2) do_create(Args&)\ncalls=10 0\n0 10\n"))
        << text;
    // The second function is already numbered by the call above, so its own record has no name.
    // The function without an object gets an object entry called [unknown].
    EXPECT_TRUE(contains(text, "ob=(1)\nfl=(1)\nfn=(2)\n0 4\ncob=(2) [unknown]\ncfl=(1)\ncfn=(3) [unknown]\ncalls=6 0\n0 6\n"))
        << text;
    // Functions of one name in several objects stay apart in the tools,
    // which know a function by file and name only.
    ProfileData shared;
    // Three functions share [unknown] and two share crc32, so each gets its object's base name
    // appended, or [no object]; main occurs once and stays plain.
    shared.functions = {{"[unknown]", "/lib/libcrypto.so.3", 5, 5}, {"[unknown]", "/bin/vesk", 3, 3},
                        {"[unknown]", "", 1, 1},  {"crc32", "/lib/libz.so.1", 1, 1},
                        {"crc32", "/bin/vesk", 1, 1}, {"main", "/bin/vesk", 0, 11}};
    shared.calls = {{5, 0, 5}};
    const std::string st = shared.to_callgrind();
    for (const char* fn : {"fn=(1) [unknown] [libcrypto.so.3]\n", "fn=(2) [unknown] [vesk]\n",
                           "fn=(3) [unknown] [no object]\n", "fn=(4) crc32 [libz.so.1]\n", "fn=(5) crc32 [vesk]\n",
                           "fn=(6) main\n"})
        EXPECT_TRUE(contains(st, fn)) << fn << "\n" << st;
    // Names cannot break the line structure.
    ProfileData p;
    // Left as it is, the newline would start a line of its own reading "fn=evil", a forged
    // function record; each newline comes out as a question mark.
    p.functions = {{"a\nfn=evil", "x\ny", 1, 1}};
    const std::string t = p.to_callgrind();
    EXPECT_TRUE(contains(t, "ob=(1) x?y\nfl=(1) ???\nfn=(1) a?fn=evil\n")) << t;
}
