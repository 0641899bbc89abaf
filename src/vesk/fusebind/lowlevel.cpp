// The inode-based binding module: libfuse's low-level interface turned into
// calls of a vesk_fuse_inode_ops table (vesk/fuse_impl.h). Built twice: with
// libfuse 3 as "lowlevel-async" and with libfuse 2 (FUSE_USE_VERSION 26) as
// "lowlevel"; the build sets FUSE_USE_VERSION and VESK_FUSE_BINDING_NAME.
//
// The program runs the loop: it polls the session's descriptor and calls
// process() for each request, so nothing here starts a thread or installs a
// signal handler. Requests are answered before process() returns.
#include <fuse_lowlevel.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "vesk/fuse_impl.h"

#ifndef VESK_FUSE_BINDING_NAME
#error "VESK_FUSE_BINDING_NAME must name the binding"
#endif

namespace {

// State of one mount: libfuse holds it as user data, the program as its opaque session pointer.
// fusebind_mount creates it and fusebind_close deletes it, and its address must not change in
// between, because each request finds the operations table through it.
struct FusebindSession {
    const vesk_fuse_inode_ops* ops = nullptr;
    fuse_session* se = nullptr;
    // Kept because libfuse 2 unmounts by path as well as by channel.
    std::string mountpoint;
#if FUSE_USE_VERSION >= 30
    // libfuse allocates buf.mem when a request is received and reuses it for later ones;
    // fusebind_close frees it.
    fuse_buf buf{};
#else
    fuse_chan* ch = nullptr;
    std::vector<char> buf;
#endif
    // Grows to the largest size asked for and never shrinks. The handlers can share it because
    // each request is answered before the next one is received.
    std::vector<char> scratch;  // read and xattr replies
};

const vesk_fuse_inode_ops& fusebind_ops(fuse_req_t req) {
    return *static_cast<FusebindSession*>(fuse_req_userdata(req))->ops;
}

FusebindSession& fusebind_session(fuse_req_t req) { return *static_cast<FusebindSession*>(fuse_req_userdata(req)); }

// libfuse expects exactly one reply per request and releases req with it, so each handler returns
// right after an error reply and must not touch req once it has replied.
void fusebind_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    const vesk_fuse_inode_ops& ops = fusebind_ops(req);
    vesk_fuse_attr a{};
    if (int err = ops.getattr(ops.ctx, ino, &a)) {
        fuse_reply_err(req, err);
        return;
    }
    struct stat st;
    vesk_fuse_attr_to_stat(&a, &st);
    fuse_reply_attr(req, &st, a.timeout);
}

void fusebind_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const vesk_fuse_inode_ops& ops = fusebind_ops(req);
    vesk_fuse_attr a{};
    if (int err = ops.lookup(ops.ctx, parent, name, &a)) {
        fuse_reply_err(req, err);
        return;
    }
    // Zeroed first so that fields not set below do not reach the kernel as stack garbage. One
    // validity time from the table covers both the name and the attributes.
    fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = a.ino;
    e.generation = 0;
    vesk_fuse_attr_to_stat(&a, &e.attr);
    e.attr_timeout = a.timeout;
    e.entry_timeout = a.timeout;
    fuse_reply_entry(req, &e);
}

void fusebind_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const vesk_fuse_inode_ops& ops = fusebind_ops(req);
    // The handle is the inode number unless the table writes another one. fusebind_readdir passes
    // on this handle, not the inode, so the table must accept whatever it gave out here.
    uint64_t fh = ino;
    if (int err = ops.opendir(ops.ctx, ino, &fh)) {
        fuse_reply_err(req, err);
        return;
    }
    fi->fh = fh;
    fuse_reply_open(req, fi);
}

// Fill state of one readdir reply: `used` counts the bytes of complete entries at the start of buf
// and never exceeds size.
struct FusebindDirSink {
    fuse_req_t req;
    char* buf;
    size_t size;
    size_t used;
};

// Appends one entry to the reply, or returns 1 to tell the table to stop. `next` is the offset the
// kernel sends back to go on after this entry, so it must name the position behind it.
int fusebind_fill(void* sink, const char* name, size_t name_len, const vesk_fuse_attr* attr, int64_t next) {
    auto* s = static_cast<FusebindDirSink*>(sink);
    std::string n(name, name_len);
    struct stat st;
    vesk_fuse_attr_to_stat(attr, &st);
    // With no buffer, fuse_add_direntry only reports the padded length of the entry.
    const size_t need = fuse_add_direntry(s->req, nullptr, 0, n.c_str(), nullptr, 0);
    // An entry goes in whole or not at all: with size 4096, used 4080 and need 32 the sum is 4112,
    // so it is left for the next call and used stays at 4080.
    if (s->used + need > s->size) return 1;
    fuse_add_direntry(s->req, s->buf + s->used, s->size - s->used, n.c_str(), &st, static_cast<off_t>(next));
    s->used += need;
    return 0;
}

// Collects entries from position `off` on until the buffer is full or the table has no more. An
// empty reply tells the kernel that the directory has ended.
void fusebind_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    FusebindSession& s = fusebind_session(req);
    if (s.scratch.size() < size) s.scratch.resize(size);
    FusebindDirSink sink{req, s.scratch.data(), size, 0};
    if (int err = s.ops->readdir(s.ops->ctx, fi->fh, off, fusebind_fill, &sink)) {
        fuse_reply_err(req, err);
        return;
    }
    fuse_reply_buf(req, s.scratch.data(), sink.used);
}

// Succeeds without calling the table, so a directory handle must not own anything that needs
// releasing. The same holds for file handles in fusebind_release.
void fusebind_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void fusebind_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const vesk_fuse_inode_ops& ops = fusebind_ops(req);
    uint64_t fh = ino;
    if (int err = ops.open(ops.ctx, ino, fi->flags, &fh)) {
        fuse_reply_err(req, err);
        return;
    }
    fi->fh = fh;
    // The contents never change while mounted: the kernel may keep its cache.
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void fusebind_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// The table writes straight into scratch, which has room for at least `size` bytes, so `got` must
// not be larger than that. The kernel takes a shorter reply as the end of the file.
void fusebind_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    FusebindSession& s = fusebind_session(req);
    if (s.scratch.size() < size) s.scratch.resize(size);
    size_t got = 0;
    if (int err = s.ops->read(s.ops->ctx, fi->fh, off, size, s.scratch.data(), &got)) {
        fuse_reply_err(req, err);
        return;
    }
    fuse_reply_buf(req, s.scratch.data(), got);
}

void fusebind_readlink(fuse_req_t req, fuse_ino_t ino) {
    const vesk_fuse_inode_ops& ops = fusebind_ops(req);
    const char* target = nullptr;
    size_t len = 0;
    if (int err = ops.readlink(ops.ctx, ino, &target, &len)) {
        fuse_reply_err(req, err);
        return;
    }
    // The target comes with a length and need not end in NUL, while libfuse wants a C string; the
    // copy adds the terminator.
    std::string t(target, len);
    fuse_reply_readlink(req, t.c_str());
}

// Ends both xattr calls. A size of 0 is a question for the length, answered with the number alone;
// otherwise the first `needed` bytes of scratch are the reply, so a value that does not fit must
// arrive here as an error from the table.
void fusebind_xattr_reply(fuse_req_t req, FusebindSession& s, int err, size_t size, size_t needed) {
    if (err) {
        fuse_reply_err(req, err);
    } else if (size == 0) {
        fuse_reply_xattr(req, needed);
    } else {
        fuse_reply_buf(req, s.scratch.data(), needed);
    }
}

void fusebind_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    FusebindSession& s = fusebind_session(req);
    // For a length query nothing is resized and data() may be null; the table is handed size 0 and
    // must only count.
    if (s.scratch.size() < size) s.scratch.resize(size);
    size_t needed = 0;
    const int err = s.ops->listxattr(s.ops->ctx, ino, s.scratch.data(), size, &needed);
    fusebind_xattr_reply(req, s, err, size, needed);
}

void fusebind_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    FusebindSession& s = fusebind_session(req);
    if (s.scratch.size() < size) s.scratch.resize(size);
    size_t needed = 0;
    const int err = s.ops->getxattr(s.ops->ctx, ino, name, s.scratch.data(), size, &needed);
    fusebind_xattr_reply(req, s, err, size, needed);
}

void fusebind_statfs(fuse_req_t req, fuse_ino_t ino) {
    const vesk_fuse_inode_ops& ops = fusebind_ops(req);
    struct statvfs st;
    memset(&st, 0, sizeof st);
    if (int err = ops.statfs(ops.ctx, ino, &st)) {
        fuse_reply_err(req, err);
        return;
    }
    fuse_reply_statfs(req, &st);
}

// Members left null are answered by libfuse itself, with ENOSYS for requests such as write or
// mkdir.
fuse_lowlevel_ops fusebind_make_ops() {
    fuse_lowlevel_ops o;
    memset(&o, 0, sizeof o);
    o.lookup = fusebind_lookup;
    o.getattr = fusebind_getattr;
    o.opendir = fusebind_opendir;
    o.readdir = fusebind_readdir;
    o.releasedir = fusebind_releasedir;
    o.open = fusebind_open;
    o.release = fusebind_release;
    o.read = fusebind_read;
    o.readlink = fusebind_readlink;
    o.listxattr = fusebind_listxattr;
    o.getxattr = fusebind_getxattr;
    o.statfs = fusebind_statfs;
    return o;
}

void fusebind_error(char* err, size_t err_len, const std::string& what) {
    if (err && err_len) snprintf(err, err_len, "%s", what.c_str());
}

// Returns the session, or null with the reason in err. Exceptions are turned into that text
// because the caller reaches this through a C table.
void* fusebind_mount(const char* mountpoint, const char* const* options, size_t n_options, const void* ops, char* err,
                     size_t err_len) {
    try {
        auto s = std::make_unique<FusebindSession>();
        s->ops = static_cast<const vesk_fuse_inode_ops*>(ops);
        s->mountpoint = mountpoint;
        vesk::FuseOptionArgv words(options, n_options);
        // args borrows the strings of `words`, which therefore has to live until libfuse has
        // parsed them. Parsing may replace the vector with an allocated one, hence
        // fuse_opt_free_args on each path.
        fuse_args args = FUSE_ARGS_INIT(words.argc(), words.argv());
        const fuse_lowlevel_ops llops = fusebind_make_ops();
#if FUSE_USE_VERSION >= 30
        s->se = fuse_session_new(&args, &llops, sizeof llops, s.get());
        fuse_opt_free_args(&args);
        if (!s->se) {
            fusebind_error(err, err_len, "fuse_session_new failed (unknown or invalid mount option)");
            return nullptr;
        }
        // libfuse 3 makes the session first and mounts it afterwards, so a refused mount only has
        // the session to destroy.
        if (fuse_session_mount(s->se, mountpoint) != 0) {
            fuse_session_destroy(s->se);
            fusebind_error(err, err_len, std::string("cannot mount on ") + mountpoint);
            return nullptr;
        }
#else
        // libfuse 2 works the other way round: mounting yields the channel and takes its own
        // options out of args, and the session is made from the rest. A failure after this point
        // has to unmount again.
        s->ch = fuse_mount(mountpoint, &args);
        if (!s->ch) {
            fuse_opt_free_args(&args);
            fusebind_error(err, err_len, std::string("cannot mount on ") + mountpoint);
            return nullptr;
        }
        s->se = fuse_lowlevel_new(&args, &llops, sizeof llops, s.get());
        fuse_opt_free_args(&args);
        if (!s->se) {
            fuse_unmount(mountpoint, s->ch);
            fusebind_error(err, err_len, "fuse_lowlevel_new failed (unknown or invalid mount option)");
            return nullptr;
        }
        fuse_session_add_chan(s->se, s->ch);
        s->buf.resize(fuse_chan_bufsize(s->ch));
#endif
        // libfuse already holds this address as user data; from here the caller owns the session
        // until fusebind_close.
        return s.release();
    } catch (const std::exception& e) {
        fusebind_error(err, err_len, e.what());
        return nullptr;
    }
}

int fusebind_fd(void* session) {
    auto* s = static_cast<FusebindSession*>(session);
#if FUSE_USE_VERSION >= 30
    return fuse_session_fd(s->se);
#else
    return fuse_chan_fd(s->ch);
#endif
}

// Handles at most one request. Returns 0 to go on polling, 1 when the session has ended, or a
// negative errno for a failed receive.
int fusebind_process(void* session) {
    auto* s = static_cast<FusebindSession*>(session);
    if (fuse_session_exited(s->se)) return 1;
#if FUSE_USE_VERSION >= 30
    const int res = fuse_session_receive_buf(s->se, &s->buf);
    // An interrupted or empty receive is no failure; the caller simply polls again. ENODEV below
    // means that the file system was unmounted.
    if (res == -EINTR || res == -EAGAIN) return 0;
    if (res == 0 || res == -ENODEV || fuse_session_exited(s->se)) return 1;
    if (res < 0) return res;
    fuse_session_process_buf(s->se, &s->buf);
#else
    // fuse_chan_recv may change the channel pointer it is given, so it gets a copy and s->ch stays
    // as it was for closing.
    fuse_chan* ch = s->ch;
    const int res = fuse_chan_recv(&ch, s->buf.data(), s->buf.size());
    if (res == -EINTR || res == -EAGAIN) return 0;
    if (res == 0 || res == -ENODEV || fuse_session_exited(s->se)) return 1;
    if (res < 0) return res;
    fuse_session_process(s->se, s->buf.data(), static_cast<size_t>(res), ch);
#endif
    return fuse_session_exited(s->se) ? 1 : 0;
}

void fusebind_close(void* session, int unmount) {
    auto* s = static_cast<FusebindSession*>(session);
#if FUSE_USE_VERSION >= 30
    if (unmount) fuse_session_unmount(s->se);
    // Without unmounting, destroying closes the descriptor and the mount
    // stays until it is unmounted from outside.
    fuse_session_destroy(s->se);
    free(s->buf.mem);
#else
    // Detached first, since destroying the session would also destroy a channel still attached to
    // it, and s->ch is needed below.
    fuse_session_remove_chan(s->ch);
    fuse_session_destroy(s->se);
    // fuse_unmount destroys the channel too, so either branch releases it exactly once.
    if (unmount)
        fuse_unmount(s->mountpoint.c_str(), s->ch);
    else
        fuse_chan_destroy(s->ch);
#endif
    delete s;
}

std::string fusebind_version() {
#if FUSE_USE_VERSION >= 30
    const char* v = fuse_pkgversion();
    return v ? v : "3";
#else
    // For example 29 becomes "2.9".
    const int v = fuse_version();  // major * 10 + minor
    return std::to_string(v / 10) + "." + std::to_string(v % 10);
#endif
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const vesk_fuse_binding* vesk_fuse_binding_v1(void) {
    // Must come before `binding`, which keeps a pointer into this string; both are static so that
    // the returned table stays valid after the call.
    static const std::string version = fusebind_version();
    static const vesk_fuse_binding binding{VESK_FUSE_ABI_VERSION, VESK_FUSE_INODE, VESK_FUSE_BINDING_NAME,
                                           version.c_str(), fusebind_mount, fusebind_fd, fusebind_process,
                                           fusebind_close};
    return &binding;
}
