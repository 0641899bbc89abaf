/*
 * Samples call stacks on a CPU-time timer, counts them per function and per call pair, and writes
 * the counts as MessagePack or callgrind text. A signal handler gets no object, so start()
 * publishes the buffer through file-level variables, the handler appends raw addresses there, and
 * stop() copies the totals back into the Profiler. The order is start(), stop(), result(), because
 * result() walks only the length that stop() recorded. Symbols are looked up in result(), since
 * dladdr and the demangler have no place in a signal handler.
 */
#include "vesk/helpers/profiler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"

namespace vesk {

namespace {

// The deepest stack a sample keeps (the innermost frames).
constexpr int PROFILER_MAX_DEPTH = 96;

// What the SIGPROF handler shares with the profiler that runs. A sample is
// one word holding its frame count, then the frames, innermost first.
std::atomic<uintptr_t*> profiler_buffer{nullptr};
// A plain variable is enough: start() writes it before the handler is installed, and it stays
// unchanged while samples are taken.
size_t profiler_capacity = 0;
// Index of the next free word. Samples that do not fit advance it too, so it can end beyond the
// capacity.
std::atomic<size_t> profiler_next{0};
std::atomic<uint64_t> profiler_dropped{0};
// Number of handlers now executing, on whatever threads; stop() waits for zero before it withdraws
// the buffer.
std::atomic<int> profiler_in_handler{0};
// The handler reads this only after it has raised profiler_in_handler. So once stop() has cleared
// the flag, a handler either sees it cleared or is already counted.
std::atomic<bool> profiler_enabled{false};
// The process-wide claim on SIGPROF and on the variables above, held from start() until the end of
// stop().
std::atomic<bool> profiler_taken{false};
struct sigaction profiler_previous {};

// Where the architecture is neither of the two, the result is 0, which matches no frame, and the
// handler falls back to skipping a fixed number of frames.
uintptr_t profiler_interrupted_pc(void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

void profiler_on_sigprof(int, siginfo_t*, void* context) {
    // The signal may land between a failing call and the interrupted code's look at errno, so the
    // value has to survive the handler.
    const int saved_errno = errno;
    profiler_in_handler.fetch_add(1);
    if (profiler_enabled.load()) {
        // Four slots more than a sample keeps, so that dropping the handler's frames can still
        // leave 96.
        void* frames[PROFILER_MAX_DEPTH + 4];
        const int n = ::backtrace(frames, PROFILER_MAX_DEPTH + 4);
        // Drop the handler's own frames and the signal trampoline: the
        // interrupted instruction is where the sample belongs.
        const uintptr_t pc = profiler_interrupted_pc(context);
        // Fallback when the interrupted address is not among the first four frames: skip two. With
        // n = 1 this gives first = 1 and so depth 0, which counts as dropped.
        int first = n > 2 ? 2 : n;
        for (int k = 0; k < n && k < 4; ++k)
            if (reinterpret_cast<uintptr_t>(frames[k]) == pc) {
                first = k;
                break;
            }
        // With 100 frames and the interrupted address at index 2, 98 remain and the outermost two
        // are cut to keep 96.
        const size_t depth = static_cast<size_t>(std::min(n - first, PROFILER_MAX_DEPTH));
        uintptr_t* buf = profiler_buffer.load();
        // One atomic addition reserves the count word and the frames together, so handlers on two
        // threads write to separate ranges. A sample of depth 3 at index 0 takes words 0 to 3, and
        // the next one starts at 4.
        const size_t at = profiler_next.fetch_add(depth + 1);
        if (depth == 0 || !buf || at + depth + 1 > profiler_capacity) {
            profiler_dropped.fetch_add(1);
        } else {
            buf[at] = depth;
            for (size_t k = 0; k < depth; ++k) buf[at + 1 + k] = reinterpret_cast<uintptr_t>(frames[first + k]);
        }
    }
    profiler_in_handler.fetch_sub(1);
    errno = saved_errno;
}

// A function as the resolver finds it: the symbol's start, or for an
// address without symbol the object it lies in.
struct ProfilerSymbol {
    std::string name, object;
    bool unknown = false;
    // Name and object together identify a function, so equal names in two libraries stay two
    // entries.
    bool operator<(const ProfilerSymbol& o) const { return std::tie(name, object) < std::tie(o.name, o.object); }
};

ProfilerSymbol profiler_resolve(uintptr_t address) {
    Dl_info info{};
    ProfilerSymbol s;
    // Zero means that no loaded object contains the address; the object name stays empty.
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) {
        s.name = "[unknown]";
        s.unknown = true;
        return s;
    }
    if (info.dli_fname) s.object = info.dli_fname;
    // The object is known but no symbol matches. Keeping the object gives one "[unknown]" function
    // per object instead of one for the whole process.
    if (!info.dli_sname) {
        s.name = "[unknown]";
        s.unknown = true;
        return s;
    }
    int status = 0;
    // The demangler returns memory from malloc, hence std::free as the deleter. For a name that is
    // not mangled, such as main, it reports a nonzero status and the raw symbol is used.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                    std::free);
    s.name = status == 0 && demangled ? demangled.get() : info.dli_sname;
    return s;
}

[[noreturn]] void not_a_profile(std::string_view source, std::string_view why) {
    throw Error(std::string(source) + " is not a Vesk profile: " + std::string(why));
}

}  // namespace

// Looks up the address exactly as given, without the step back by one that result() applies to
// return addresses.
ProfileData::Function profiled_function(const void* address) {
    ProfilerSymbol s = profiler_resolve(reinterpret_cast<uintptr_t>(address));
    return {std::move(s.name), std::move(s.object), 0, 0};
}

// ---------------------------------------------------------------- Profiler

Profiler::Profiler(size_t capacity_words) : capacity_(capacity_words) {
    // Pages are only made resident as samples fill them.
    void* p = ::mmap(nullptr, capacity_ * sizeof(uintptr_t), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    if (p == MAP_FAILED) throw OSError(errno, "profile buffer");
    buffer_ = p;
}

Profiler::~Profiler() {
    // Handlers write into the buffer until stop() returns, so it must come before the unmapping.
    // It does nothing if the profiler is not running.
    stop();
    ::munmap(buffer_, capacity_ * sizeof(uintptr_t));
}

void Profiler::start() {
    // The exchange tests and claims in one step: of two threads calling start() together, only one
    // sees false.
    if (profiler_taken.exchange(true)) throw ProgrammingError("only one execution profile can run at a time");
    void* warm[2];
    ::backtrace(warm, 2);  // loads the unwinder now, never inside the handler
    // All shared state is set before the handler is installed and the timer armed, so the first
    // sample already finds it complete.
    profiler_capacity = capacity_;
    profiler_next.store(0);
    profiler_dropped.store(0);
    profiler_buffer.store(static_cast<uintptr_t*>(buffer_));
    struct sigaction sa {};
    sa.sa_sigaction = profiler_on_sigprof;
    sigemptyset(&sa.sa_mask);
    // SA_SIGINFO selects the three-argument handler, which needs the context for the interrupted
    // address. SA_RESTART lets system calls that support it resume instead of failing with EINTR
    // on each tick.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    if (::sigaction(SIGPROF, &sa, &profiler_previous) != 0) {
        const int err = errno;
        // running_ is still false here, so stop() would return at once; the claim has to be
        // released by hand.
        profiler_taken.store(false);
        throw OSError(err, "SIGPROF");
    }
    profiler_enabled.store(true);
    // Set before the timer is armed, so that the failure path below can leave all the undoing to
    // stop().
    running_ = true;
    struct itimerval every {};
    every.it_interval.tv_usec = 1000;
    // it_value sets the first expiry, and zero there would leave the timer disarmed; it_interval
    // sets the following ones. Both are 1000 microseconds.
    every.it_value.tv_usec = 1000;
    if (::setitimer(ITIMER_PROF, &every, nullptr) != 0) {
        // Copied first, because the system calls in stop() may overwrite errno.
        const int err = errno;
        stop();
        throw OSError(err, "ITIMER_PROF");
    }
}

void Profiler::stop() noexcept {
    if (!running_) return;
    // An all-zero value disarms the timer.
    struct itimerval off {};
    ::setitimer(ITIMER_PROF, &off, nullptr);
    // Must precede the wait: in the reverse order a handler could enter just after the count was
    // seen as zero and write during the teardown.
    profiler_enabled.store(false);
    // A handler that saw the profiler enabled may still be copying frames.
    while (profiler_in_handler.load() != 0) {
    }
    ::sigaction(SIGPROF, &profiler_previous, nullptr);
    // With capacity 100, a sample of depth 9 reserved at index 95 is dropped but moves the index
    // to 105; used_ becomes 100.
    used_ = std::min(profiler_next.load(), capacity_);
    dropped_ = profiler_dropped.load();
    profiler_buffer.store(nullptr);
    running_ = false;
    // Released last, so that another start() cannot reset the shared variables while they are
    // still being read.
    profiler_taken.store(false);
}

// Walks the samples one after another and gives each distinct function an index in the order of
// first appearance. Two maps do this: by_address saves repeated symbol lookups, by_symbol joins
// the many addresses inside one function.
ProfileData Profiler::result() const {
    ProfileData out;
    out.dropped = dropped_;
    const auto* buf = static_cast<const uintptr_t*>(buffer_);
    std::unordered_map<uintptr_t, uint32_t> by_address;
    std::map<ProfilerSymbol, uint32_t> by_symbol;
    std::vector<bool> unknown;
    // exact holds for the innermost frame alone, which is the interrupted instruction and not a
    // return address.
    auto function_of = [&](uintptr_t address, bool exact) {
        auto it = by_address.find(address);
        if (it != by_address.end()) return it->second;
        // A return address points behind its call: look up the call itself.
        ProfilerSymbol s = profiler_resolve(exact ? address : address - 1);
        // The candidate index is the current size, exactly where push_back puts a new function.
        // unknown grows in step, so one index serves both vectors.
        auto [sym, inserted] = by_symbol.try_emplace(s, static_cast<uint32_t>(out.functions.size()));
        if (inserted) {
            out.functions.push_back({s.name, s.object, 0, 0});
            unknown.push_back(s.unknown);
        }
        by_address.emplace(address, sym->second);
        return sym->second;
    };
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> calls;
    std::vector<uint32_t> stack;
    std::set<uint32_t> seen;
    std::set<std::pair<uint32_t, uint32_t>> seen_calls;
    for (size_t at = 0; at < used_;) {
        const size_t depth = buf[at];
        // A dropped sample can leave reserved but unwritten words at the end, so a zero count or
        // one reaching past used_ ends the walk.
        if (depth == 0 || at + 1 + depth > used_) break;
        stack.clear();
        // A frame without a name (a function of internal linkage) is kept
        // only where the sample hit it; further out it would join unrelated
        // callers and callees into one and make up call cycles.
        for (size_t k = 0; k < depth; ++k) {
            const uint32_t f = function_of(buf[at + 1 + k], k == 0);
            // The innermost frame is kept in every case, so the stack is never empty and front()
            // below is valid.
            if (k == 0 || !unknown[f]) stack.push_back(f);
        }
        at += 1 + depth;
        ++out.samples;
        out.functions[stack.front()].self += 1;
        seen.clear();
        seen_calls.clear();
        // The stack runs from callee to caller, so k + 1 is the caller of k. For f, g, f, main
        // each of the three functions gains one inclusive sample, and the pairs g to f, f to g and
        // main to f gain one each. Direct recursion makes no pair.
        for (size_t k = 0; k < stack.size(); ++k) {
            // Recursion counts a function once per sample.
            if (seen.insert(stack[k]).second) out.functions[stack[k]].inclusive += 1;
            if (k + 1 < stack.size() && stack[k + 1] != stack[k] && seen_calls.insert({stack[k + 1], stack[k]}).second)
                calls[{stack[k + 1], stack[k]}] += 1;
        }
    }
    for (const auto& [pair, n] : calls) out.calls.push_back({pair.first, pair.second, n});
    return out;
}

// ---------------------------------------------------------------- ProfileData

std::string ProfileData::packb() const {
    using msgpack::Value;
    // Records are arrays without keys, and unpack() reads them by position: the order of fields
    // here and there must change together.
    msgpack::Array fns;
    fns.reserve(functions.size());
    for (const auto& f : functions)
        fns.push_back(Value::array({Value::str(f.name), Value::str(f.object), Value(f.self), Value(f.inclusive)}));
    msgpack::Array cs;
    cs.reserve(calls.size());
    for (const auto& c : calls) cs.push_back(Value::array({Value(c.caller), Value(c.callee), Value(c.samples)}));
    return msgpack::packb(Value::dict({
        {"type", Value::str("vesk_profile")},
        {"version", Value(1)},
        {"handler", Value::str(handler)},
        {"failed", Value(failed)},
        {"wall_seconds", Value(wall_seconds)},
        {"user_seconds", Value(user_seconds)},
        {"system_seconds", Value(system_seconds)},
        {"max_rss_kib", Value(static_cast<long long>(max_rss_kib))},
        {"interval_seconds", Value(interval_seconds)},
        {"samples", Value(samples)},
        {"dropped", Value(dropped)},
        {"functions", Value(std::move(fns))},
        {"calls", Value(std::move(cs))},
    }));
}

ProfileData ProfileData::unpack(std::string_view data, std::string_view source) {
    // Checked before parsing, so an oversized input costs no decoding.
    if (data.size() > MAX_PROFILE_SIZE) not_a_profile(source, "too large");
    msgpack::Value v;
    try {
        msgpack::UnpackOptions o;
        o.max_buffer_size = std::max<size_t>(data.size(), 1);
        o.max_depth = 8;
        v = msgpack::unpackb(data, o);
    } catch (const msgpack::UnpackException& e) {
        not_a_profile(source, e.detail());
    }
    ProfileData p;
    try {
        const msgpack::Value* type = v.find("type");
        const msgpack::Value* version = v.find("version");
        // The kind of the value is tested before as_str() reads it.
        if (!v.is_map() || !type || !type->is_str() || type->as_str() != "vesk_profile")
            not_a_profile(source, "no profile type");
        if (!version || !version->is_int() || version->as_int() != 1) not_a_profile(source, "unknown version");
        // Returns a reference into v, which outlives every use of it here; a missing key ends in
        // an error that names it.
        auto need = [&](const char* key) -> const msgpack::Value& {
            const msgpack::Value* f = v.find(key);
            if (!f) not_a_profile(source, std::string("missing ") + key);
            return *f;
        };
        p.handler = need("handler").as_str();
        p.failed = need("failed").as_bool();
        p.wall_seconds = need("wall_seconds").as_number();
        p.user_seconds = need("user_seconds").as_number();
        p.system_seconds = need("system_seconds").as_number();
        p.max_rss_kib = need("max_rss_kib").as_int();
        p.interval_seconds = need("interval_seconds").as_number();
        p.samples = need("samples").as_uint();
        p.dropped = need("dropped").as_uint();
        // Functions are read before calls, because the index check below needs their final number.
        for (const msgpack::Value& f : need("functions").as_array()) {
            const msgpack::Array& a = f.as_array();
            if (a.size() != 4) not_a_profile(source, "malformed function record");
            p.functions.push_back({a[0].as_str(), a[1].as_str(), a[2].as_uint(), a[3].as_uint()});
        }
        for (const msgpack::Value& c : need("calls").as_array()) {
            const msgpack::Array& a = c.as_array();
            if (a.size() != 3) not_a_profile(source, "malformed call record");
            // Kept at 64 bits until checked: narrowed first, 4294967296 would become 0 and pass as
            // a valid index.
            const uint64_t caller = a[0].as_uint(), callee = a[1].as_uint();
            if (caller >= p.functions.size() || callee >= p.functions.size())
                not_a_profile(source, "call record names an unknown function");
            p.calls.push_back({static_cast<uint32_t>(caller), static_cast<uint32_t>(callee), a[2].as_uint()});
        }
    } catch (const msgpack::UnpackException& e) {
        not_a_profile(source, e.detail());
    }
    return p;
}

namespace {

// Names and file names end at the line's end in the callgrind format.
std::string profiler_one_line(std::string_view text) {
    // Turns "a", line break, "b" into "a?b"; an empty text becomes "[unnamed]", so a record always
    // has a name.
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\0') c = '?';
    return out.empty() ? std::string("[unnamed]") : out;
}

}  // namespace

std::string ProfileData::to_callgrind() const {
    // The tools tell functions apart by file and name alone, and every
    // function here has the file "???": functions of one name in several
    // objects ("[unknown]" above all, one per object) would merge into one,
    // shown under one of the objects with the others' costs. Such a name
    // carries its object's file name.
    std::map<std::string_view, std::set<std::string_view>> objects_of;
    // The keys are views into functions, which this const method leaves unchanged.
    for (const Function& f : functions) objects_of[f.name].insert(f.object);
    std::vector<std::string> names;
    names.reserve(functions.size());
    for (const Function& f : functions) {
        std::string name = f.name;
        // "[unknown]" in /bin/app and /lib/libc.so.6 becomes "[unknown] [app]" and "[unknown]
        // [libc.so.6]". A name found in one object only stays as it is.
        if (objects_of[f.name].size() > 1) {
            const size_t slash = f.object.rfind('/');
            const std::string base = slash == std::string::npos ? f.object : f.object.substr(slash + 1);
            name += " [" + (base.empty() ? std::string("no object") : base) + "]";
        }
        names.push_back(std::move(name));
    }
    std::string out;
    out += "# callgrind format\nversion: 1\ncreator: vesk\n";
    out += "cmd: " + profiler_one_line(handler) + "\n";
    out += "positions: line\nevents: Samples\n";
    out += "summary: " + std::to_string(samples) + "\n\n";
    // Name compression: the first mention of a file or function gives its
    // number and name, later ones the number alone.
    std::map<std::string, size_t> objects;
    std::vector<bool> named(functions.size(), false);
    auto object_ref = [&](const std::string& object) {
        // The size is taken before the insertion, so the first object gets number 1.
        auto [it, inserted] = objects.try_emplace(object, objects.size() + 1);
        std::string ref = "(" + std::to_string(it->second) + ")";
        if (inserted) ref += " " + profiler_one_line(object.empty() ? "[unknown]" : object);
        return ref;
    };
    // A function may be mentioned first as a callee, before its own record; named then makes its
    // later fn= line carry the number alone.
    auto fn_ref = [&](uint32_t i) {
        std::string ref = "(" + std::to_string(i + 1) + ")";
        if (!named[i]) ref += " " + profiler_one_line(names[i]);
        named[i] = true;
        return ref;
    };
    // Groups the calls by caller, since callgrind lists them inside the caller's record. Indexes
    // are checked again because a ProfileData can be filled without unpack().
    std::vector<std::vector<const Call*>> by_caller(functions.size());
    for (const Call& c : calls)
        if (c.caller < functions.size() && c.callee < functions.size()) by_caller[c.caller].push_back(&c);
    for (uint32_t i = 0; i < functions.size(); ++i) {
        const Function& f = functions[i];
        // Without line information there is no source file to name.
        out += "ob=" + object_ref(f.object) + "\nfl=(1)" + (i == 0 ? " ???" : "") + "\n";
        out += "fn=" + fn_ref(i) + "\n";
        out += "0 " + std::to_string(f.self) + "\n";
        for (const Call* c : by_caller[i]) {
            // cfl=(1) needs no name: the fl= line of the first function has already introduced
            // file 1.
            out += "cob=" + object_ref(functions[c->callee].object) + "\ncfl=(1)\n";
            out += "cfn=" + fn_ref(c->callee) + "\n";
            // Sampling does not reveal how often a call was made, so the number of samples stands
            // both as the call count and, on the next line, as the inclusive cost.
            out += "calls=" + std::to_string(c->samples) + " 0\n";
            out += "0 " + std::to_string(c->samples) + "\n";
        }
        out += "\n";
    }
    return out;
}

}  // namespace vesk
