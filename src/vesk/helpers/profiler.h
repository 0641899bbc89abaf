// The execution profile of --debug-profile: a sampling profiler and the
// profile it writes.
//
// Sampling: while a Profiler runs, the kernel sends SIGPROF to the process
// after every millisecond of CPU time the process used (ITIMER_PROF), to the
// thread that used it. The handler copies that thread's return addresses
// (backtrace, loaded before the timer starts so the handler never loads a
// library) into one buffer allocated up front; it takes no lock and
// allocates nothing. A full buffer drops further samples and counts them.
// Names are resolved only after the run, with dladdr and the demangler; the
// executable exports its symbols for that. Functions of internal linkage
// have no name there: such a frame counts as "[unknown]" (per object) where a
// sample hit it, and is left out of the stack further out, so that it does
// not join unrelated callers and callees into one.
//
// SIGPROF of ITIMER_PROF comes at most once per kernel tick for the whole
// process, so busy threads share that rate: the profile shows where the
// time went in proportion, not every millisecond. Time in the kernel counts
// for the system call (in the C library) that entered it.
//
// Cost: per function its self cost (samples with the function on top of the
// stack) and inclusive cost (samples with it anywhere on the stack, counted
// once per sample), per caller -> callee pair the samples in which that call
// was on the stack. A sample stands for at least interval_seconds of CPU
// time (more when several threads were busy); user_seconds and
// system_seconds are the totals to scale by.
//
// The profile is one MessagePack map (ProfileData::packb): "type"
// "vesk_profile", "version" 1, "handler", "failed", "wall_seconds",
// "user_seconds", "system_seconds", "max_rss_kib", "interval_seconds",
// "samples", "dropped", "functions" (arrays [name, object, self, inclusive])
// and "calls" (arrays [caller index, callee index, samples]).
// ProfileData::unpack reads it back from outside bytes, bounded and checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The largest profile file that convert-profile reads.
inline constexpr size_t MAX_PROFILE_SIZE = size_t{256} << 20;

struct ProfileData {
    struct Function {
        std::string name;    // demangled, or "[unknown]"
        std::string object;  // the executable or library it lies in
        uint64_t self = 0, inclusive = 0;
        bool operator==(const Function&) const = default;
    };
    struct Call {
        uint32_t caller = 0, callee = 0;  // indexes into functions
        uint64_t samples = 0;
        bool operator==(const Call&) const = default;
    };

    std::string handler;
    bool failed = false;
    double wall_seconds = 0, user_seconds = 0, system_seconds = 0;
    int64_t max_rss_kib = 0;
    double interval_seconds = 0.001;
    uint64_t samples = 0, dropped = 0;
    std::vector<Function> functions;
    std::vector<Call> calls;

    std::string packb() const;
    // Error "{source} is not a Vesk profile: ..." for anything that is not a
    // profile of this form (bounded: no input makes it allocate more than
    // the input's size allows, or crash).
    static ProfileData unpack(std::string_view data, std::string_view source);
    // The profile in the profiler tools' callgrind format: per function an
    // ob= (its object), fl= ("???": there are no line numbers) and fn=
    // record with its self cost, per call pair a cob=/cfl=/cfn=/calls=
    // record with its inclusive cost; costs in samples. A name that functions
    // of several objects share (as "[unknown]") is followed by the object's
    // file name in brackets, as the tools take functions of one file and
    // name for one. Line breaks and NUL bytes in names, which would end a
    // record early, become "?".
    std::string to_callgrind() const;
    bool operator==(const ProfileData&) const = default;
};

// The function a sampled address lies in, as a profile names it (costs
// zero): the demangled symbol whose extent holds the address, and the
// object (executable or library) it lies in; "[unknown]" where no symbol
// holds it (never a neighbouring symbol), with an empty object where no
// object does (code made at run time, an unmapped address).
ProfileData::Function profiled_function(const void* address);

// One profiling run; at most one runs at a time in a process.
class Profiler {
public:
    // Reserves the sample buffer (capacity in words; the default holds
    // about 100000 samples of deep stacks).
    explicit Profiler(size_t capacity_words = size_t{8} << 20);
    ~Profiler();
    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;

    // Installs the handler and starts the timer (ProgrammingError when
    // another profiler runs; OSError when the timer cannot be set).
    void start();
    // Stops the timer, waits for handlers still running and restores the
    // previous SIGPROF disposition. Idempotent; never throws.
    void stop() noexcept;
    // The samples taken so far, resolved to functions (after stop()). The
    // totals fields are left for the caller.
    ProfileData result() const;

private:
    void* buffer_ = nullptr;
    size_t capacity_;
    bool running_ = false;
    size_t used_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace vesk
