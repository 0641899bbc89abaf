// The path-based binding module: libfuse 3's high-level interface turned
// into calls of a vesk_fuse_path_ops table (vesk/fuse_impl.h), as
// "highlevel".
//
// fuse_new and fuse_mount make the file system; the program then runs the
// loop on the session of fuse_get_session (poll its descriptor, process()
// one request at a time) instead of fuse_main or fuse_loop, so a refused
// mount is the program's error and signals stay the program's: nothing here
// starts a thread or installs a signal handler. The file system's inode
// numbers are passed on (use_ino), and times keep their nanoseconds.
//
// libfuse calls back from inside process(); no exception may unwind through
// it, so every callback catches all and answers EIO.
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "vesk/fuse_impl.h"

namespace {

struct HighlevelSession {
    const vesk_fuse_path_ops* ops = nullptr;
    fuse* f = nullptr;
    fuse_session* se = nullptr;
    fuse_buf buf{};
};

// The session of the file system that libfuse is calling back into.
HighlevelSession& highlevel_session() { return *static_cast<HighlevelSession*>(fuse_get_context()->private_data); }

const vesk_fuse_path_ops& highlevel_ops() { return *highlevel_session().ops; }

// Runs a callback's body; libfuse gets -errno, never an exception.
template <class F>
int highlevel_guard(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return -EIO;
    }
}

void* highlevel_init(fuse_conn_info*, fuse_config* cfg) {
    // The file system's own numbers: hard links share one.
    cfg->use_ino = 1;
    // Every call names its path.
    cfg->nullpath_ok = 0;
    // (init's result replaces the private data.)
    return fuse_get_context()->private_data;
}

int highlevel_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return highlevel_guard([&] {
        const vesk_fuse_path_ops& ops = highlevel_ops();
        vesk_fuse_attr a{};
        if (int err = ops.getattr(ops.ctx, path, fi ? 1 : 0, fi ? fi->fh : 0, &a)) return -err;
        vesk_fuse_attr_to_stat(&a, st);
        return 0;
    });
}

struct HighlevelDirSink {
    void* buf;
    fuse_fill_dir_t filler;
    fuse_fill_dir_flags flags;
};

int highlevel_fill(void* sink, const char* name, size_t name_len, const vesk_fuse_attr* attr, int64_t next) {
    auto* s = static_cast<HighlevelDirSink*>(sink);
    const std::string n(name, name_len);
    struct stat st;
    vesk_fuse_attr_to_stat(attr, &st);
    return s->filler(s->buf, n.c_str(), &st, static_cast<off_t>(next), s->flags);
}

int highlevel_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
                      fuse_readdir_flags flags) {
    return highlevel_guard([&] {
        const vesk_fuse_path_ops& ops = highlevel_ops();
        // With readdirplus the attributes go along with the names.
        HighlevelDirSink sink{buf, filler,
                              (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)};
        if (int err = ops.readdir(ops.ctx, path, highlevel_fill, &sink)) return -err;
        return 0;
    });
}

int highlevel_open(const char* path, fuse_file_info* fi) {
    return highlevel_guard([&] {
        const vesk_fuse_path_ops& ops = highlevel_ops();
        uint64_t fh = 0;
        if (int err = ops.open(ops.ctx, path, fi->flags, &fh)) return -err;
        fi->fh = fh;
        // The contents never change while mounted: the kernel may keep its cache.
        fi->keep_cache = 1;
        return 0;
    });
}

int highlevel_release(const char* path, fuse_file_info* fi) {
    return highlevel_guard([&] {
        const vesk_fuse_path_ops& ops = highlevel_ops();
        return -ops.release(ops.ctx, path, fi->fh);
    });
}

int highlevel_create(const char* path, mode_t mode, fuse_file_info* fi) {
    return highlevel_guard([&] {
        const vesk_fuse_path_ops& ops = highlevel_ops();
        uint64_t fh = 0;
        if (int err = ops.create(ops.ctx, path, static_cast<uint32_t>(mode), &fh)) return -err;
        fi->fh = fh;
        return 0;
    });
}

int highlevel_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return highlevel_guard([&] {
        const vesk_fuse_path_ops& ops = highlevel_ops();
        size_t got = 0;
        if (int err = ops.read(ops.ctx, path, fi->fh, static_cast<int64_t>(offset), size, buf, &got)) return -err;
        // The kernel asks for at most max_read bytes, well within int.
        return static_cast<int>(got);
    });
}

int highlevel_readlink(const char* path, char* buf, size_t size) {
    return highlevel_guard([&] {
        const vesk_fuse_path_ops& ops = highlevel_ops();
        const char* target = nullptr;
        size_t len = 0;
        if (int err = ops.readlink(ops.ctx, path, &target, &len)) return -err;
        if (size == 0) return -EINVAL;
        // Truncated to the buffer, always NUL-terminated (libfuse's rule).
        const size_t n = len < size - 1 ? len : size - 1;
        memcpy(buf, target, n);
        buf[n] = '\0';
        return 0;
    });
}

int highlevel_listxattr(const char* path, char* buf, size_t size) {
    return highlevel_guard([&] {
        const vesk_fuse_path_ops& ops = highlevel_ops();
        size_t needed = 0;
        if (int err = ops.listxattr(ops.ctx, path, buf, size, &needed)) return -err;
        return static_cast<int>(needed);
    });
}

int highlevel_getxattr(const char* path, const char* name, char* buf, size_t size) {
    return highlevel_guard([&] {
        const vesk_fuse_path_ops& ops = highlevel_ops();
        size_t needed = 0;
        if (int err = ops.getxattr(ops.ctx, path, name, buf, size, &needed)) return -err;
        return static_cast<int>(needed);
    });
}

int highlevel_statfs(const char* path, struct statvfs* st) {
    return highlevel_guard([&] {
        const vesk_fuse_path_ops& ops = highlevel_ops();
        return -ops.statfs(ops.ctx, path, st);
    });
}

fuse_operations highlevel_make_ops() {
    fuse_operations o;
    memset(&o, 0, sizeof o);
    o.init = highlevel_init;
    o.getattr = highlevel_getattr;
    o.readdir = highlevel_readdir;
    o.open = highlevel_open;
    o.release = highlevel_release;
    o.create = highlevel_create;
    o.read = highlevel_read;
    o.readlink = highlevel_readlink;
    o.listxattr = highlevel_listxattr;
    o.getxattr = highlevel_getxattr;
    o.statfs = highlevel_statfs;
    return o;
}

void highlevel_error(char* err, size_t err_len, const std::string& what) {
    if (err && err_len) snprintf(err, err_len, "%s", what.c_str());
}

void* highlevel_mount(const char* mountpoint, const char* const* options, size_t n_options, const void* ops, char* err,
                      size_t err_len) {
    try {
        auto s = std::make_unique<HighlevelSession>();
        s->ops = static_cast<const vesk_fuse_path_ops*>(ops);
        vesk::FuseOptionArgv words(options, n_options);
        fuse_args args = FUSE_ARGS_INIT(words.argc(), words.argv());
        const fuse_operations hlops = highlevel_make_ops();
        s->f = fuse_new(&args, &hlops, sizeof hlops, s.get());
        fuse_opt_free_args(&args);
        if (!s->f) {
            highlevel_error(err, err_len, "fuse_new failed (unknown or invalid mount option)");
            return nullptr;
        }
        if (fuse_mount(s->f, mountpoint) != 0) {
            fuse_destroy(s->f);
            highlevel_error(err, err_len, std::string("cannot mount on ") + mountpoint);
            return nullptr;
        }
        s->se = fuse_get_session(s->f);
        return s.release();
    } catch (const std::exception& e) {
        highlevel_error(err, err_len, e.what());
        return nullptr;
    }
}

int highlevel_fd(void* session) { return fuse_session_fd(static_cast<HighlevelSession*>(session)->se); }

int highlevel_process(void* session) {
    auto* s = static_cast<HighlevelSession*>(session);
    if (fuse_session_exited(s->se)) return 1;
    const int res = fuse_session_receive_buf(s->se, &s->buf);
    if (res == -EINTR || res == -EAGAIN) return 0;
    if (res == 0 || res == -ENODEV || fuse_session_exited(s->se)) return 1;
    if (res < 0) return res;
    fuse_session_process_buf(s->se, &s->buf);
    return fuse_session_exited(s->se) ? 1 : 0;
}

void highlevel_close(void* session, int unmount) {
    auto* s = static_cast<HighlevelSession*>(session);
    if (unmount) fuse_unmount(s->f);
    // Without unmounting, destroying closes the descriptor and the mount
    // stays until it is unmounted from outside.
    fuse_destroy(s->f);
    free(s->buf.mem);
    delete s;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const vesk_fuse_binding* vesk_fuse_binding_v1(void) {
    static const std::string version = [] {
        const char* v = fuse_pkgversion();
        return std::string(v ? v : "3");
    }();
    static const vesk_fuse_binding binding{VESK_FUSE_ABI_VERSION, VESK_FUSE_PATH, "highlevel", version.c_str(),
                                           highlevel_mount,       highlevel_fd,   highlevel_process,
                                           highlevel_close};
    return &binding;
}
