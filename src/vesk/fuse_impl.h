// The FUSE bindings: which one this run uses, and the small C interface
// between the engine and the binding modules.
//
// libfuse 2 and libfuse 3 export the same symbol names, so no process can
// link both. Each binding is therefore a module of its own, linked with
// exactly one libfuse and loaded with dlopen(RTLD_LOCAL) from the directory
// of the executable (a build tree) or else from the module directory of an
// installed tree, named relative to the executable's
// (fuse_module_directories):
//
//   vesk-fuse-lowlevel-async.so   libfuse 3 low-level interface (inode-based)
//   vesk-fuse-lowlevel.so         libfuse 2 low-level interface (inode-based)
//   vesk-fuse-highlevel.so        libfuse 3 high-level interface (path-based)
//
// A module that cannot be loaded (missing, or its libfuse is not installed)
// counts as "not available"; the next name of VESK_FUSE_IMPL is tried.
//
// The interface is plain C, so a module shares no C++ types, allocator or
// exceptions with the program. A module exports one function,
// VESK_FUSE_ENTRY ("vesk_fuse_binding_v1"), that returns a static
// vesk_fuse_binding. The engine then:
//
//   void* s = b->mount(mountpoint, options, n, &ops, err, sizeof err);   // NULL: failed, err says why
//   poll(b->fd(s) for reading, plus its own wake-ups and signals)
//   while serving: b->process(s)      // one request: 0 served, 1 file system gone, <0 -errno
//   b->close(s, unmount)              // always, once; unmount or leave the mount
//
// The engine owns the loop (poll, signals, timers), so every binding serves
// from the engine's one thread and the module only turns kernel requests
// into calls of the operations table and their results into replies.
// Inode-based modules (kind VESK_FUSE_INODE) take a vesk_fuse_inode_ops;
// a path-based module (kind VESK_FUSE_PATH) takes a vesk_fuse_path_ops and
// uses mount/fd/process/close the same way (with libfuse 3's high-level
// interface: fuse_new, fuse_mount, then fuse_get_session for fd/process).
// Callbacks never throw; they return 0 or a positive errno, which the module
// replies with. A module's own callbacks let no exception into libfuse
// either (EIO).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_FUSE_ABI_VERSION 1
#define VESK_FUSE_ENTRY "vesk_fuse_binding_v1"

enum vesk_fuse_kind { VESK_FUSE_INODE = 1, VESK_FUSE_PATH = 2 };

// What the kernel is told about an inode.
struct vesk_fuse_attr {
    uint64_t ino;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    uint64_t size;
    uint64_t blocks;
    uint32_t blksize;
    int64_t atime_ns, mtime_ns, ctime_ns;
    // Seconds the kernel may keep the entry and the attributes.
    double timeout;
};

// readdir's sink: 0 when the entry was taken, non-zero when the reply is
// full (the caller stops then). next: the offset that continues after it.
typedef int (*vesk_fuse_dirfill)(void* sink, const char* name, size_t name_len, const struct vesk_fuse_attr* attr,
                                 int64_t next);

struct vesk_fuse_inode_ops {
    void* ctx;
    int (*getattr)(void* ctx, uint64_t ino, struct vesk_fuse_attr* out);
    // ENOENT for a missing name.
    int (*lookup)(void* ctx, uint64_t parent, const char* name, struct vesk_fuse_attr* out);
    int (*opendir)(void* ctx, uint64_t ino, uint64_t* fh);
    int (*readdir)(void* ctx, uint64_t fh, int64_t offset, vesk_fuse_dirfill fill, void* sink);
    int (*open)(void* ctx, uint64_t ino, int flags, uint64_t* fh);
    // Up to size bytes at offset into buf; *got: how many (fewer at the end).
    int (*read)(void* ctx, uint64_t fh, int64_t offset, size_t size, char* buf, size_t* got);
    // *target stays valid until the next call of any operation.
    int (*readlink)(void* ctx, uint64_t ino, const char** target, size_t* len);
    // Names, each followed by a NUL, into buf (size 0: only *needed);
    // ERANGE when size is too small.
    int (*listxattr)(void* ctx, uint64_t ino, char* buf, size_t size, size_t* needed);
    // The value into buf (size 0: only *needed); ERANGE when too small.
    int (*getxattr)(void* ctx, uint64_t ino, const char* name, char* buf, size_t size, size_t* needed);
    int (*statfs)(void* ctx, uint64_t ino, struct statvfs* out);
};

// The path-based table. Paths are the kernel's: absolute, NUL-terminated,
// bytes as the archive holds them. fh is a handle that open handed out; the
// file system answers EBADF for one it did not hand out or that was
// released. Attributes carry no validity (timeout) and no block size (0);
// the module leaves both to libfuse.
struct vesk_fuse_path_ops {
    void* ctx;
    // has_fh: the kernel asks about an open file (fstat); fh is its handle.
    int (*getattr)(void* ctx, const char* path, int has_fh, uint64_t fh, struct vesk_fuse_attr* out);
    // ".", "..", then the entries, all with next = 0: the module takes the
    // whole listing in one call.
    int (*readdir)(void* ctx, const char* path, vesk_fuse_dirfill fill, void* sink);
    int (*open)(void* ctx, const char* path, int flags, uint64_t* fh);
    int (*release)(void* ctx, const char* path, uint64_t fh);
    // Read-only: EROFS.
    int (*create)(void* ctx, const char* path, uint32_t mode, uint64_t* fh);
    // Up to size bytes at offset into buf; *got: how many (fewer at the end).
    int (*read)(void* ctx, const char* path, uint64_t fh, int64_t offset, size_t size, char* buf, size_t* got);
    // *target stays valid until the next call of any operation.
    int (*readlink)(void* ctx, const char* path, const char** target, size_t* len);
    // As in vesk_fuse_inode_ops.
    int (*listxattr)(void* ctx, const char* path, char* buf, size_t size, size_t* needed);
    int (*getxattr)(void* ctx, const char* path, const char* name, char* buf, size_t size, size_t* needed);
    int (*statfs)(void* ctx, const char* path, struct statvfs* out);
};

// An attribute record as the kernel's struct stat (times to the nanosecond,
// also before 1970); what the table leaves 0 stays 0.
static inline void vesk_fuse_attr_to_stat(const struct vesk_fuse_attr* a, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = a->ino;
    st->st_mode = a->mode;
    st->st_nlink = a->nlink;
    st->st_uid = a->uid;
    st->st_gid = a->gid;
    st->st_rdev = a->rdev;
    st->st_size = (off_t)a->size;
    st->st_blksize = (blksize_t)a->blksize;
    st->st_blocks = (blkcnt_t)a->blocks;
    const int64_t ns[3] = {a->atime_ns, a->mtime_ns, a->ctime_ns};
    struct timespec* ts[3] = {&st->st_atim, &st->st_mtim, &st->st_ctim};
    for (int i = 0; i < 3; ++i) {
        int64_t sec = ns[i] / 1000000000, rem = ns[i] % 1000000000;
        if (rem < 0) {
            rem += 1000000000;
            sec -= 1;
        }
        ts[i]->tv_sec = (time_t)sec;
        ts[i]->tv_nsec = (long)rem;
    }
}

struct vesk_fuse_binding {
    uint32_t abi_version;  // VESK_FUSE_ABI_VERSION
    uint32_t kind;         // vesk_fuse_kind
    const char* name;      // "lowlevel-async", "lowlevel", "highlevel"
    const char* version;   // of the libfuse it is linked with ("3.14.0")
    // Mounts with the options (each one "-o" value, such as "ro" or
    // "fsname=veskfs"); NULL on failure with a reason in err. The engine
    // gives an absolute mount point: the session unmounts by that path, also
    // after going to the background has changed the directory to "/".
    // ops: the table of the module's kind.
    void* (*mount)(const char* mountpoint, const char* const* options, size_t n_options, const void* ops, char* err,
                   size_t err_len);
    // The descriptor that becomes readable when a request waits.
    int (*fd)(void* session);
    // Receives and serves one request: 0 done (also when interrupted or
    // nothing was there), 1 the file system was unmounted, <0 -errno.
    int (*process)(void* session);
    // Frees the session; unmounts first when unmount is non-zero, else the
    // mount stays until it is unmounted from outside.
    void (*close)(void* session, int unmount);
};

typedef const struct vesk_fuse_binding* (*vesk_fuse_entry_fn)(void);

#ifdef __cplusplus
}  // extern "C"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The command line a binding module hands libfuse for the mount options: a
// program name, then one "-o" per option, which keeps commas inside a value
// (fsname) apart from the list separator. argv() ends in a null pointer and
// points into this object.
class FuseOptionArgv {
public:
    FuseOptionArgv(const char* const* options, size_t n_options) : words_{"veskfs"} {
        for (size_t i = 0; i < n_options; ++i) {
            words_.emplace_back("-o");
            words_.emplace_back(options[i]);
        }
        for (auto& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }
    FuseOptionArgv(const FuseOptionArgv&) = delete;
    FuseOptionArgv& operator=(const FuseOptionArgv&) = delete;
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return argv_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// What a mount's caller may set on either file system before mount().
struct MountHooks {
    // Must be of the file system's kind; else (or none) RTError "FUSE mount
    // failed". None set: the process's choice (fuse_impl()).
    const vesk_fuse_binding* binding = nullptr;
    // Seen by the foreground process just before it exits (daemonizing).
    std::function<void(int exit_code)> foreground_exit;
    // Seconds between the loop's calls of the repository's info().
    double refresh_interval = 60;
    // Called in the background process after the mount went there (tests).
    std::function<void()> on_background;
};

// The outcome of the choice at start (fuse_impl()).
struct FuseImpl {
    // VESK_FUSE_IMPL, or the default list.
    std::string impl_list;
    // The loaded binding; nullptr: none.
    const vesk_fuse_binding* binding = nullptr;
    bool has_any_fuse() const { return binding != nullptr; }
    bool is_inode_based() const { return binding && binding->kind == VESK_FUSE_INODE; }
    bool is_path_based() const { return binding && binding->kind == VESK_FUSE_PATH; }
    std::string name() const { return binding ? binding->name : ""; }
};

inline constexpr std::string_view DEFAULT_FUSE_IMPL = "highlevel,lowlevel-async,lowlevel";

// A binding by name; nullptr when it cannot be loaded.
using FuseModuleLoader = std::function<const vesk_fuse_binding*(const std::string& name)>;

// Tries the names of the list (VESK_FUSE_IMPL when given, else the default)
// in order: the first binding that loads wins and the rest is not looked at;
// "none" and bindings that do not load are passed over. A name that is not
// one of "highlevel", "lowlevel-async", "lowlevel", "none" is ValueError
// "Unknown FUSE implementation in VESK_FUSE_IMPL: '%s'." (the whole value).
FuseImpl choose_fuse_binding(const std::optional<std::string>& env_value, const FuseModuleLoader& loader);

// The module of a binding from `dir` (nullptr when dlopen or the entry
// fails, or the module speaks another interface version).
const vesk_fuse_binding* load_fuse_module(const std::string& name, const std::string& dir);
// The directories the modules of a program in `exe_dir` are looked for in,
// in order: `exe_dir` itself, then the module directory of the installed
// tree relative to it ("../lib/vesk" unless the build chose another).
std::vector<std::string> fuse_module_directories(const std::string& exe_dir);
// The module of a binding from the first of `dirs` that has its file
// (nullptr when none has, or that one does not load as load_fuse_module).
const vesk_fuse_binding* find_fuse_module(const std::string& name, const std::vector<std::string>& dirs);
// The directory of the running executable ("" when it cannot be found).
std::string executable_directory();

// The choice of this process, made once by the program (select_fuse_impl,
// which also reports it through set_loaded_fuse_binding); before that, no
// binding. The first call after a deferred choice loads the module.
const FuseImpl& fuse_impl();
// choose_fuse_binding from VESK_FUSE_IMPL with the modules of the
// executable's fuse_module_directories; errors as there, at once. A list of
// known names only (which cannot fail) is chosen on the first use of
// fuse_impl() or sysinfo(): a command that mounts nothing does not link a
// libfuse.
void select_fuse_impl();
// Tests: make this the choice of the process.
void set_fuse_impl(FuseImpl impl);

}  // namespace vesk
#endif
