#include "unit_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>


/* tapwell_stats.cpp's request buffer, given this name in the build */
extern "C" u_char  ngx_unit_stats_request[];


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
        h->hash = 1;
        h->key.data = (u_char *) kv.first.data();
        h->key.len = kv.first.size();
        h->value.data = (u_char *) kv.second.data();
        h->value.len = kv.second.size();
    }

    rc = should_bypass_request(&u, &list, NULL, log());

    ngx_destroy_pool(pool);

    return rc;
}


/* controller */

RefusedController::RefusedController()
{
    struct sockaddr_un  sun;
    char                tmpl[] = "/tmp/ngx_ext_unit_ctl.XXXXXX";
    int                 fd;

    ngx_memzero(&ep_, sizeof(ep_));
    ngx_memzero(&slot_, sizeof(slot_));
    saved_slot_ = ngx_ext->status_slot;

    if (mkdtemp(tmpl) == NULL) {
        ADD_FAILURE() << "controller: no directory";
        return;
    }

    dir_ = tmpl;
    path_ = dir_ + "/ctl";
    name_ = "unix:" + path_;

    /* bound, then closed: the file stays and refuses every connect() */
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, path_.data(), path_.size());

    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1 || bind(fd, (struct sockaddr *) &sun, sizeof(sun)) != 0) {
        ADD_FAILURE() << "controller: cannot bind " << path_;
    }
    close(fd);

    ngx_str_t  name = str(name_);

    if (ngx_ext_endpoint_literal(cycle()->pool, &name, &ep_) != NGX_OK) {
        ADD_FAILURE() << "controller: " << name_ << " is not an endpoint";
        return;
    }

    ngx_ext->status_slot = &slot_;
    ngx_ext_controller_init(&ep_, NULL);
}


RefusedController::~RefusedController()
{
    ngx_ext_controller_exit();
    ngx_ext_controller_init(NULL, NULL);
    ngx_str_null(&ngx_ext->remote_logging_stat_server);
    ngx_ext->status_slot = saved_slot_;

    if (!path_.empty()) {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
}


void
RefusedController::use()
{
    ngx_ext->remote_logging_stat_server = str(name_);
}


std::string
stats_request(size_t n)
{
    return std::string((char *) ngx_unit_stats_request, n);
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
