/*
 * Surrounds the modules with what the tests need to drive and watch them: a readable log, a clean
 * state, a loopback server and parsers for what is sent. The helpers work on the one global
 * ngx_ext and on pointers that main() fills in first. Traffic to the server is recorded by its own
 * threads and read back as copies under a mutex. Messages bound for a thread pool are recorded and
 * finished in the calling thread instead, so a test can look at them as soon as the call returns.
 */
#include "unit_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


namespace unit {

extern ngx_log_t *log_ptr;
extern ngx_cycle_t *cycle_ptr;
extern int log_fd;


ngx_log_t *
log()
{
    return log_ptr;
}


ngx_cycle_t *
cycle()
{
    return cycle_ptr;
}


LogCapture::LogCapture()
{
    // Remembers where the log ends now, so that text() returns just what is logged after this
    // point.
    start_ = lseek(log_fd, 0, SEEK_END);
}


std::string
LogCapture::text() const
{
    std::string  out;
    char         buf[4096];
    off_t        off = start_;
    ssize_t      n;

    // pread() leaves the file offset alone, so reading does not disturb where the next log line is
    // written.
    while ((n = pread(log_fd, buf, sizeof(buf), off)) > 0) {
        out.append(buf, n);
        off += n;
    }

    return out;
}


// Counts matches that do not overlap: "aa" is found once in "aaa". The needle must not be empty,
// or the position would not move on.
size_t
LogCapture::count(const std::string &needle) const
{
    std::string  t = text();
    size_t       n = 0, pos = 0;

    while ((pos = t.find(needle, pos)) != std::string::npos) {
        n++;
        pos += needle.size();
    }

    return n;
}


// Covers counters, log mode, backoff, sampling, the policy, the instance name and the recorded
// posts. The server address and the peer's connection are left as they are; the Controller's
// destructor sees to those.
void
reset_state()
{
    ngx_memzero(&ngx_ext->log_stats, sizeof(ngx_ext->log_stats));
    ngx_memzero(&ngx_ext->auth_stats, sizeof(ngx_ext->auth_stats));

    ngx_ext->sensor_log_mode.store(DefaultLogMode);
    ngx_ext->backoff_duration.store(0);
    ngx_ext->backoff_end_ts.store(0);
    ngx_ext->sampling_rate.store(0);

    policy_pool_destroy(cycle());

    ngx_str_null(&ngx_ext->instance_name);
    clear_posted();
}


// Nothing is copied: the result points at the caller's bytes, which must outlive it. The same
// holds for the overload below, so a temporary string must not be kept this way.
ngx_str_t
str(const char *s)
{
    ngx_str_t  v;

    v.data = (u_char *) s;
    v.len = strlen(s);

    return v;
}


ngx_str_t
str(const std::string &s)
{
    ngx_str_t  v;

    v.data = (u_char *) s.data();
    v.len = s.size();

    return v;
}


// Wraps the body as a controller's reply, so a body of "{}" goes in with Content-Length: 2. A
// failed ASSERT returns from this helper, not from the test that called it.
void
apply_policy(const std::string &body)
{
    std::string  reply = "HTTP/1.1 200 OK\r\nContent-Length: "
                         + std::to_string(body.size()) + "\r\n\r\n" + body;
    ngx_str_t    s = str(reply);

    ASSERT_EQ(process_policy_update(&s, log()), NGX_OK);
}


// Builds a request's header list as nginx would and returns the verdict unchanged. Keys and values
// point into the caller's strings; the list itself lives in a pool that is destroyed before
// returning.
ngx_int_t
bypass(const char *uri,
       const std::vector<std::pair<std::string, std::string>> &headers)
{
    ngx_list_t        list;
    ngx_table_elt_t  *h;
    ngx_str_t         u = str(uri);
    ngx_pool_t       *pool;
    ngx_int_t         rc;

    /* two per part, so that longer lists span several parts */
    pool = ngx_create_pool(4096, log());
    if (ngx_list_init(&list, pool, 2, sizeof(ngx_table_elt_t)) != NGX_OK) {
        ngx_destroy_pool(pool);
        return NGX_ERROR;
    }

    for (const auto &kv : headers) {
        h = (ngx_table_elt_t *) ngx_list_push(&list);
        ngx_memzero(h, sizeof(ngx_table_elt_t));
        // nginx treats a header with a hash of 0 as removed, so it must not stay zero.
        h->hash = 1;
        h->key.data = (u_char *) kv.first.data();
        h->key.len = kv.first.size();
        h->value.data = (u_char *) kv.second.data();
        h->value.len = kv.second.size();
    }

    rc = should_bypass_request(&u, &list, log());

    ngx_destroy_pool(pool);

    return rc;
}


/* controller */

Controller::Controller(const std::string &reply, bool keep_alive)
    : keep_alive_(keep_alive), reply_(reply)
{
    struct sockaddr_in  sin;
    socklen_t           len = sizeof(sin);
    int                 one = 1;

    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, which getsockname() then reads back for the
    // endpoint.
    sin.sin_port = 0;

    if (bind(listen_fd_, (struct sockaddr *) &sin, sizeof(sin)) != 0
        || listen(listen_fd_, 16) != 0
        || getsockname(listen_fd_, (struct sockaddr *) &sin, &len) != 0)
    {
        ADD_FAILURE() << "controller: cannot listen";
    }

    endpoint_ = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    // Started last, since run() needs the listening socket.
    thread_ = std::thread([this] { run(); });
}


Controller::~Controller()
{
    /* the next test must not reuse a connection to this controller */
    _reset_transport_peer(&ngx_ext->t_peer_stats, log());
    // The global points into endpoint_, which goes away with this object.
    ngx_str_null(&ngx_ext->remote_logging_stat_server);

    stop_ = true;
    // run() is joined first because it adds to workers_; after that the list can be walked without
    // a lock. The listening socket is closed once no thread uses it.
    thread_.join();

    for (auto &t : workers_) {
        t.join();
    }

    close(listen_fd_);
}


// The address is borrowed from endpoint_, so it is good for as long as this object lives.
void
Controller::use()
{
    ngx_ext->remote_logging_stat_server.data = (u_char *) endpoint_.data();
    ngx_ext->remote_logging_stat_server.len = endpoint_.size();
}


std::vector<std::string>
Controller::requests()
{
    std::lock_guard<std::mutex>  lock(mu_);

    return requests_;
}


// Polls up to 500 times with 10 ms between, about 5 seconds, then gives up with false.
bool
Controller::wait_requests(size_t n)
{
    for (int i = 0; i < 500; i++) {
        if (requests().size() >= n) {
            return true;
        }

        usleep(10000);
    }

    return false;
}


std::vector<bool>
Controller::lock_held_at_accept()
{
    std::lock_guard<std::mutex>  lock(mu_);

    return lock_held_;
}


void
Controller::run()
{
    struct pollfd  pfd;
    int            fd;

    while (!stop_) {
        pfd.fd = listen_fd_;
        pfd.events = POLLIN;

        // The 50 ms limit lets the loop notice stop_ when nobody connects.
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }

        fd = accept(listen_fd_, NULL, NULL);
        if (fd == -1) {
            continue;
        }

        int n = ++open_;
        int m = max_concurrent_.load();
        // Raises the maximum to n. A failed exchange reloads m, so the loop ends once n is stored
        // or m is no longer below it.
        while (n > m && !max_concurrent_.compare_exchange_weak(m, n)) {
            /* void */
        }

        /* the exchange that connected is still under way */
        bool held = pthread_mutex_trylock(&ngx_ext->t_peer_stats.mutex) != 0;
        // The trylock succeeded, so the mutex was free; it must be given back at once or the next
        // exchange would block.
        if (!held) {
            pthread_mutex_unlock(&ngx_ext->t_peer_stats.mutex);
        }

        {
            std::lock_guard<std::mutex>  lock(mu_);
            lock_held_.push_back(held);
        }

        // A thread per connection keeps accepting while others are served. fd is captured by value
        // because the loop reuses the variable.
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}


// Reads until the headers and the body they announce are in *req. False means the peer closed,
// failed or timed out, with any partial bytes left in *req. Bytes beyond the request stay in it
// too, so a peer is expected to wait for its reply before sending more.
bool
Controller::read_request(int fd, std::string *req)
{
    char     buf[65536];
    ssize_t  n;
    size_t   hdr_end, need = std::string::npos;

    for ( ;; ) {
        if (need == std::string::npos) {
            hdr_end = req->find("\r\n\r\n");
            if (hdr_end != std::string::npos) {
                size_t  cl = 0, p = req->find("\r\nContent-Length: ");
                // A match behind the blank line belongs to the body and is ignored; without the
                // header the body counts as empty.
                if (p != std::string::npos && p < hdr_end) {
                    // 18 is the length of the searched text, line break included. With the blank
                    // line found at 34 and a length of 5, need becomes 34 + 4 + 5 = 43.
                    cl = strtoul(req->c_str() + p + 18, NULL, 10);
                }
                need = hdr_end + 4 + cl;
            }
        }

        if (need != std::string::npos && req->size() >= need) {
            return true;
        }

        n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return false;
        }

        req->append(buf, n);
    }
}


void
Controller::serve(int fd)
{
    struct timeval  tv = { 5, 0 };
    std::string     reply, req;
    bool            complete;

    // Bounds the wait for a silent peer to 5 seconds per receive, so the destructor's join comes
    // to an end.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    {
        std::lock_guard<std::mutex>  lock(mu_);
        reply = reply_;
    }

    if (!keep_alive_) {
        (void) send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);

        // The reply has already gone out, so the peer may find it waiting. The request is recorded
        // after the close, so a test that sees it knows the connection is gone; a partial request
        // is recorded too.
        complete = read_request(fd, &req);

        /* closed first: the next exchange finds the connection gone */
        close(fd);
        open_--;

        if (complete || !req.empty()) {
            std::lock_guard<std::mutex>  lock(mu_);
            requests_.push_back(req);
        }

        return;
    }

    for ( ;; ) {
        req.clear();

        if (!read_request(fd, &req)) {
            break;
        }

        {
            std::lock_guard<std::mutex>  lock(mu_);
            // Recorded before the reply is sent, so a client that has its answer can already find
            // the request in the list.
            requests_.push_back(req);
        }

        (void) send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    close(fd);
    open_--;
}


// Binds to a free port, notes its number and closes the socket without listening, so that a
// connection there is refused. The port is not reserved afterwards.
std::string
dead_endpoint()
{
    struct sockaddr_in  sin;
    socklen_t           len = sizeof(sin);
    int                 fd = socket(AF_INET, SOCK_STREAM, 0);

    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    bind(fd, (struct sockaddr *) &sin, sizeof(sin));
    getsockname(fd, (struct sockaddr *) &sin, &len);
    close(fd);

    return "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
}


// Splits a recorded request into its first line, headers and body. Text without a blank line gives
// an empty result.
HttpRequest
parse_request(const std::string &raw)
{
    HttpRequest  r;
    size_t       end = raw.find("\r\n\r\n");
    size_t       pos, eol;

    if (end == std::string::npos) {
        return r;
    }

    eol = raw.find("\r\n");
    r.line = raw.substr(0, eol);
    pos = eol + 2;

    // The last header's line break starts at end, so pos reaches end + 2 after it. A request
    // without headers starts there and skips the loop.
    while (pos < end + 2) {
        eol = raw.find("\r\n", pos);
        std::string  h = raw.substr(pos, eol - pos);
        size_t       c = h.find(": ");
        r.headers.emplace_back(h.substr(0, c), h.substr(c + 2));
        pos = eol + 2;
    }

    r.body = raw.substr(end + 4);

    return r;
}


/* posts */

static std::mutex                   posted_mu;
// Kept in posting order and guarded by posted_mu.
static std::vector<log_msg_type_t>  posted_types;


std::vector<log_msg_type_t>
posted()
{
    std::lock_guard<std::mutex>  lock(posted_mu);

    return posted_types;
}


void
clear_posted()
{
    std::lock_guard<std::mutex>  lock(posted_mu);

    posted_types.clear();
}


/* json */

namespace {

// A strict reader for a small part of JSON: objects, strings without escapes and unsigned whole
// numbers. Arrays, signs, fractions and the words true, false and null are refused. It keeps a
// reference, so the text must outlive it.
struct JsonReader {
    const std::string  &s;
    size_t              i = 0;
    std::string         err;

    explicit JsonReader(const std::string &text) : s(text) {}

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n'
                                || s[i] == '\r'))
        {
            i++;
        }
    }

    // Keeps the first error and returns false, so that callers can return its result directly.
    bool fail(const std::string &what) {
        if (err.empty()) {
            err = what + " at offset " + std::to_string(i);
        }
        return false;
    }

    bool string(std::string *out) {
        if (i >= s.size() || s[i] != '"') {
            return fail("expected a string");
        }
        for (i++; i < s.size() && s[i] != '"'; i++) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control bytes.
            if (s[i] == '\\' || (unsigned char) s[i] < 0x20) {
                return fail("escape or control byte in a string");
            }
            out->push_back(s[i]);
        }
        if (i >= s.size()) {
            return fail("unterminated string");
        }
        i++;
        return true;
    }

    bool value(JsonValue *v) {
        ws();
        if (i >= s.size()) {
            return fail("unexpected end");
        }
        if (s[i] == '{') {
            return object(v);
        }
        if (s[i] == '"') {
            return string(&v->string);
        }
        if (s[i] >= '0' && s[i] <= '9') {
            // A lone 0 passes, while 07 is refused.
            if (s[i] == '0' && i + 1 < s.size() && isdigit(s[i + 1])) {
                return fail("leading zero");
            }
            size_t  start = i;
            while (i < s.size() && isdigit(s[i])) {
                i++;
            }
            // strtoull() sets errno on overflow but does not clear it, so an old error would fail
            // a good number.
            errno = 0;
            v->number = strtoull(s.c_str() + start, NULL, 10);
            if (errno) {
                return fail("number out of range");
            }
            return true;
        }
        return fail("unexpected byte");
    }

    // Entered with i on the opening brace and left just past the closing one. Duplicate keys are
    // kept, in order. After a comma a key must follow, so {"a":1,} fails with "expected a string".
    bool object(JsonValue *v) {
        v->is_object = true;
        i++;
        ws();
        if (i < s.size() && s[i] == '}') {
            i++;
            return true;
        }
        for ( ;; ) {
            std::string  key;
            JsonValue    member;
            ws();
            if (!string(&key)) {
                return false;
            }
            ws();
            if (i >= s.size() || s[i] != ':') {
                return fail("expected a colon");
            }
            i++;
            if (!value(&member)) {
                return false;
            }
            v->members.emplace_back(key, member);
            ws();
            if (i < s.size() && s[i] == ',') {
                i++;
                continue;
            }
            if (i < s.size() && s[i] == '}') {
                i++;
                return true;
            }
            return fail("expected a comma or a closing brace");
        }
    }
};

}  // namespace


// The whole text must be one value: "{} x" fails with trailing bytes at offset 3. On failure *out
// may hold what was read so far.
bool
parse_json(const std::string &text, JsonValue *out, std::string *err)
{
    JsonReader  r(text);

    if (!r.value(out)) {
        *err = r.err;
        return false;
    }

    r.ws();
    if (r.i != text.size()) {
        *err = "trailing bytes at offset " + std::to_string(r.i);
        return false;
    }

    return true;
}

}  // namespace unit


/*
 * Takes the place of nginx's posting to a thread pool: the message is
 * recorded and completed at once, which frees its pool.
 */

extern "C" ngx_int_t
ngx_thread_task_post(ngx_thread_pool_t *tp, ngx_thread_task_t *task)
{
    ngx_ext_access_log_msg_t  *msg = (ngx_ext_access_log_msg_t *) task->ctx;

    {
        std::lock_guard<std::mutex>  lock(unit::posted_mu);
        // Noted before the task is completed, because completing it frees the pool that holds the
        // message. A task without a context is recorded as NONE.
        unit::posted_types.push_back(msg ? msg->msg_type : NONE);
    }

    if (task->event.handler) {
        // Runs in the caller's thread with the lock already released. Neither task nor msg may be
        // touched afterwards.
        task->event.handler(&task->event);

    } else if (msg && msg->mem_pool) {
        ngx_destroy_pool(msg->mem_pool);
    }

    return NGX_OK;
}


/*
 * Stand-ins for what the mirror's main source defines, used only while it
 * is not linked in; its own definitions win.
 */

extern "C" {
__attribute__((weak)) ngx_module_t        tapwell;
__attribute__((weak)) ngx_thread_pool_t  *access_log_thread_pool;
__attribute__((weak)) ngx_thread_pool_t  *monitoring_thread_pool;
__attribute__((weak)) ngx_str_t           remote_stats_api;
}


__attribute__((weak)) ngx_int_t
ngx_ext_access_log_install_settings(ngx_cycle_t *cycle)
{
    return NGX_OK;
}


// Takes over mem_pool on both paths: it is destroyed here when there is no endpoint, otherwise
// when the post completes. The message carries just the pool and the type.
__attribute__((weak)) ngx_int_t
ngx_ext_access_log_post_task(ngx_atomic_uint_t connection,
    ngx_str_t *opc_endpoint, log_msg_type_t msg_type, u_char *request,
    size_t len, ngx_pool_t *mem_pool, ngx_thread_pool_t *thread_pool,
    ngx_uint_t authz_mode, ngx_ext_peer_group_t *peer_group)
{
    ngx_thread_task_t         *task;
    ngx_ext_access_log_msg_t  *msg;

    if (opc_endpoint == NULL || opc_endpoint->len == 0) {
        ngx_destroy_pool(mem_pool);
        return 22;
    }

    // The task is allocated zeroed from mem_pool, so its handler is null and the post above
    // destroys the pool itself.
    task = ngx_thread_task_alloc(mem_pool, sizeof(ngx_ext_access_log_msg_t));
    msg = (ngx_ext_access_log_msg_t *) task->ctx;
    msg->mem_pool = mem_pool;
    msg->msg_type = msg_type;

    return ngx_thread_task_post(thread_pool, task);
}
