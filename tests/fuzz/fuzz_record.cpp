/*
 * The two record forms built from a synthetic request: the JSON string
 * escaper, the merged record's header members and the response record's
 * header lines.  The builders are static in tapwell_record.cpp, which is
 * compiled here as part of this target (and left out of the objects this
 * target links), so that they are reached without a test hook in the
 * module.
 *
 * Input: a flag byte and a size byte, then, separated by "\n--\n", the
 * method, the URI, the arguments, the request id, the client address, the
 * instance name, the request body, the response body, request header name
 * and value pairs up to an empty name, then response header pairs.  A
 * response header named "@0".."@8" is one that nginx keeps outside the
 * list (Server, Date, ...).  Flag 0x80 masks the values of a few names,
 * some of them well-known ones, in both forms.
 *
 * The request body is cut into pieces where the size byte says, as a
 * chain of buffers, with one also in a file among them, which is skipped:
 * the pieces encode as nginx encodes the whole body.
 *
 * What must hold: the escaper's length is what it writes and its output is
 * a valid JSON string body; a merged record is a head whose
 * Content-Length is its body's length and a body that is valid JSON; a
 * response record's lines are whole "name:value" lines, none broken, each
 * of a name the record leaves out of the response's own lines.  Neither
 * form writes more than its bound: a merged record built in room of its
 * bound alone is the same record.
 */

#include "fuzz.h"
#include "../../modules/tapwell/tapwell_record.cpp"

#include <vector>


namespace {

/* a strict JSON reader that only says whether the text is valid */

struct JsonCheck {
    const u_char  *p;
    const u_char  *last;
    int            depth = 0;

    bool ws() {
        while (p < last && (*p == ' ' || *p == '\t' || *p == '\r'
                            || *p == '\n'))
        {
            p++;
        }
        return true;
    }

    bool string() {
        size_t  n;

        if (p >= last || *p != '"') {
            return false;
        }

        for (p++; p < last; ) {
            if (*p == '"') {
                p++;
                return true;
            }

            if (*p == '\\') {
                if (last - p < 2) {
                    return false;
                }

                if (p[1] == 'u') {
                    if (last - p < 6) {
                        return false;
                    }
                    for (int i = 2; i < 6; i++) {
                        if (!isxdigit(p[i])) {
                            return false;
                        }
                    }
                    p += 6;
                    continue;
                }

                if (ngx_strchr("\"\\/bfnrt", p[1]) == NULL || p[1] == '\0') {
                    return false;
                }

                p += 2;
                continue;
            }

            if (*p < 0x20) {
                return false;
            }

            if (*p < 0x80) {
                p++;
                continue;
            }

            n = ngx_ext_utf8_len(p, last);
            if (n == 0) {
                return false;
            }

            p += n;
        }

        return false;
    }

    bool value() {
        bool  ok;

        ws();

        if (p >= last) {
            return false;
        }

        if (*p == '"') {
            return string();
        }

        if (*p == '{' || *p == '[') {
            u_char  close = (*p == '{') ? '}' : ']';

            if (++depth > 16) {
                return false;
            }

            p++;
            ws();

            if (p < last && *p == close) {
                p++;
                depth--;
                return true;
            }

            for ( ;; ) {
                if (close == '}') {
                    ws();
                    if (!string()) {
                        return false;
                    }
                    ws();
                    if (p >= last || *p++ != ':') {
                        return false;
                    }
                }

                if (!value()) {
                    return false;
                }

                ws();

                if (p < last && *p == ',') {
                    p++;
                    continue;
                }

                ok = (p < last && *p == close);
                p++;
                depth--;
                return ok;
            }
        }

        if (last - p >= 4 && ngx_strncmp(p, "true", 4) == 0) {
            p += 4;
            return true;
        }

        if (p < last && isdigit(*p)) {
            while (p < last && isdigit(*p)) {
                p++;
            }
            return true;
        }

        return false;
    }

    static bool valid(const u_char *text, size_t len) {
        JsonCheck  c;

        c.p = text;
        c.last = text + len;

        return c.value() && c.ws() && c.p == c.last;
    }
};


void
check_escape(ngx_str_t *s)
{
    size_t               n;
    std::vector<u_char>  out;

    n = ngx_ext_json_escape(NULL, s);
    NGX_EXT_FUZZ_CHECK(n >= s->len && n <= 6 * s->len);

    out.resize(n + 2);
    out[0] = '"';
    NGX_EXT_FUZZ_CHECK(ngx_ext_json_escape(out.data() + 1, s) == n);
    out[n + 1] = '"';

    NGX_EXT_FUZZ_CHECK(JsonCheck::valid(out.data(), out.size()));
}


void
check_merged(const u_char *rec, size_t len, size_t size)
{
    const u_char  *body, *cl;
    size_t         head;

    NGX_EXT_FUZZ_CHECK(len < size);

    body = (const u_char *) ngx_strnstr((u_char *) rec, (char *) "\r\n\r\n",
                                        len);
    NGX_EXT_FUZZ_CHECK(body != NULL);

    body += 4;
    head = body - rec;

    cl = (const u_char *) ngx_strnstr((u_char *) rec,
                                      (char *) "Content-Length: ", head);
    NGX_EXT_FUZZ_CHECK(cl != NULL);

    NGX_EXT_FUZZ_CHECK(ngx_atoof((u_char *) cl + 16, 10)
                       == (off_t) (len - head));
    NGX_EXT_FUZZ_CHECK(JsonCheck::valid(body, len - head));
}


void
check_lines(const u_char *p, const u_char *last)
{
    const u_char  *eol;

    while (p < last) {
        eol = (const u_char *) ngx_strnstr((u_char *) p, (char *) "\r\n",
                                           last - p);
        NGX_EXT_FUZZ_CHECK(eol != NULL);

        /* a line is "name:value", with nothing that would start another */
        NGX_EXT_FUZZ_CHECK(ngx_strlchr((u_char *) p, (u_char *) eol, ':')
                           != NULL);

        for (const u_char *q = p; q < eol; q++) {
            NGX_EXT_FUZZ_CHECK(*q != '\r' && *q != '\n' && *q != '\0');
        }

        p = eol + 2;
    }
}


/* the record's own lines are of names an upstream's line cannot take */
void
check_own_names(const u_char *p, const u_char *last)
{
    const u_char  *eol, *colon;
    ngx_str_t      name;

    for ( /* void */ ; p < last; p = eol + 2) {
        eol = (const u_char *) ngx_strnstr((u_char *) p, (char *) "\r\n",
                                           last - p);
        colon = ngx_strlchr((u_char *) p, (u_char *) eol, ':');

        name.data = (u_char *) p;
        name.len = colon - p;

        NGX_EXT_FUZZ_CHECK(ngx_ext_hdr_index(
                               ngx_ext_response_record_names,
                               ngx_ext_nelts(ngx_ext_response_record_names),
                               ngx_http_hash_key(name.data, name.len), &name)
                           != NGX_ERROR);
    }
}

}  // namespace


NGX_EXT_FUZZ_TARGET(record)
{
    u_char                             flags, sz;
    size_t                             size_total, len, i;
    ngx_str_t                          s, name, value, id;
    ngx_pool_t                        *pool;
    ngx_table_elt_t                   *h, specific[9];
    ngx_connection_t                   c;
    ngx_ext_writer_t                   w;
    ngx_http_request_t                 r;
    struct sockaddr_in                 sin;
    ngx_ext_merged_parts_t             parts;
    ngx_http_core_main_conf_t          cmcf;
    ngx_http_variable_value_t          vars[1];
    ngx_http_response_body_loc_conf_t  conf;
    NgxExtFuzzInput                    in(data, size);
    void                              *main_conf[1];
    std::vector<std::vector<u_char>>   copies;
    ngx_str_t                          saved_instance = ngx_ext->instance_name;
    ngx_uint_t                         saved_index, saved_var;
    size_t                             bound, cut[2];
    ngx_buf_t                          pieces[4];
    ngx_chain_t                        links[4];
    u_char                             hexid[NGX_EXT_REQUEST_ID_LEN];

    auto  own = [&copies](ngx_str_t v) {
        copies.emplace_back(v.data, v.data + v.len);
        v.data = copies.back().empty() ? (u_char *) "" : copies.back().data();
        return v;
    };

    copies.reserve(size / 4 + 16);

    flags = in.byte();
    sz = in.byte();

    pool = ngx_create_pool(4096, ngx_ext_fuzz_log());
    NGX_EXT_FUZZ_CHECK(pool != NULL);

    ngx_memzero(&r, sizeof(r));
    ngx_memzero(&c, sizeof(c));
    ngx_memzero(&sin, sizeof(sin));
    ngx_memzero(&cmcf, sizeof(cmcf));
    ngx_memzero(vars, sizeof(vars));
    ngx_memzero(&conf, sizeof(conf));
    ngx_memzero(&parts, sizeof(parts));
    ngx_memzero(specific, sizeof(specific));

    sin.sin_family = AF_INET;
    sin.sin_port = htons(40000 + sz);

    c.log = ngx_ext_fuzz_log();
    c.sockaddr = (struct sockaddr *) &sin;
    c.pool = pool;

    r.connection = &c;
    r.pool = pool;
    r.main_conf = main_conf;
    r.variables = vars;
    r.start_sec = ngx_time();
    r.headers_out.status = 100 + sz;
    r.headers_out.content_length_n = (flags & 0x10) ? sz * 1000 : -1;

    /* the request id variable, as the core module's variables find it */
    cmcf.variables.nelts = 1;
    main_conf[0] = &cmcf;
    saved_index = ngx_http_core_module.ctx_index;
    saved_var = ngx_ext->request_id_var_index;
    ngx_http_core_module.ctx_index = 0;
    ngx_ext->request_id_var_index = 0;

    r.method_name = own(in.next());
    r.uri = own(in.next());
    r.args = own(in.next());

    /* ids are nginx's hex; what the client chooses comes below */
    id = in.next();
    id.len = ngx_min(id.len, (size_t) NGX_EXT_REQUEST_ID_LEN - 1);
    for (i = 0; i < id.len; i++) {
        hexid[i] = "0123456789abcdef"[id.data[i] & 0xf];
    }
    vars[0].data = hexid;
    vars[0].len = id.len;
    vars[0].valid = 1;
    vars[0].not_found = (id.len == 0);

    c.addr_text = own(in.next());
    ngx_ext->instance_name = own(in.next());

    /* three pieces of the body, with a buffer also in a file among them */
    s = own(in.next());
    cut[0] = s.len ? sz % (s.len + 1) : 0;
    cut[1] = cut[0] + (s.len - cut[0]) / 2;
    ngx_memzero(pieces, sizeof(pieces));

    pieces[0].pos = s.data;
    pieces[0].last = s.data + cut[0];
    pieces[1].pos = s.data + cut[0];
    pieces[1].last = s.data + cut[1];
    pieces[2].pos = s.data + cut[1];
    pieces[2].last = s.data + s.len;
    pieces[3].pos = s.data;
    pieces[3].last = s.data + s.len;
    pieces[3].in_file = 1;

    for (i = 0; i < 4; i++) {
        pieces[i].memory = 1;
        links[i].buf = &pieces[i];
    }

    links[0].next = &links[3];
    links[3].next = &links[1];
    links[1].next = &links[2];
    links[2].next = NULL;

    parts.request_body = &links[0];
    parts.request_body_len = s.len;

    /* the pieces encode as the whole body does, the file's buffer skipped */
    {
        ngx_str_t            whole;
        std::vector<u_char>  ours(ngx_base64_encoded_length(s.len) + 1);
        std::vector<u_char>  theirs(ngx_base64_encoded_length(s.len) + 1);

        whole.data = theirs.data();
        ngx_encode_base64(&whole, &s);

        NGX_EXT_FUZZ_CHECK(ngx_ext_body_encode(ours.data(), &links[0], s.len)
                           == ours.data() + whole.len);
        NGX_EXT_FUZZ_CHECK(ngx_memcmp(ours.data(), theirs.data(), whole.len)
                           == 0);
    }

    s = own(in.next());
    ngx_ext_one_piece(&parts.response_link, &parts.response_buf, s.data,
                      s.len);
    parts.response_body = &parts.response_link;
    parts.response_body_len = s.len;
    ngx_str_set(&parts.mode, "metadata");

    NGX_EXT_FUZZ_CHECK(ngx_list_init(&r.headers_in.headers, pool, 2,
                                     sizeof(ngx_table_elt_t)) == NGX_OK);
    NGX_EXT_FUZZ_CHECK(ngx_list_init(&r.headers_out.headers, pool, 2,
                                     sizeof(ngx_table_elt_t)) == NGX_OK);

    for (ngx_list_t *list = &r.headers_in.headers; !in.done(); ) {
        name = own(in.next());

        if (name.len == 0 && list == &r.headers_in.headers) {
            list = &r.headers_out.headers;
            continue;
        }

        value = own(in.next());

        if (list == &r.headers_out.headers && name.len == 2
            && name.data[0] == '@' && name.data[1] >= '0'
            && name.data[1] <= '8')
        {
            h = &specific[name.data[1] - '0'];
            h->hash = 1;
            h->value = value;
            r.headers_out.*ngx_ext_specific_headers[name.data[1] - '0'].field
                = h;
            continue;
        }

        h = (ngx_table_elt_t *) ngx_list_push(list);
        NGX_EXT_FUZZ_CHECK(h != NULL);

        ngx_memzero(h, sizeof(ngx_table_elt_t));
        h->hash = value.len & 0x7 ? 1 : 0;     /* some deleted */
        h->key = name;
        h->value = value;

        if (list == &r.headers_in.headers) {
            if (name.len == 4 && ngx_strncasecmp(name.data, (u_char *) "host", 4) == 0) {
                r.headers_in.host = h;
            } else if (name.len == 12
                       && ngx_strncasecmp(name.data,
                                          (u_char *) "content-type", 12) == 0)
            {
                r.headers_in.content_type = h;
            }

        } else if (name.len == 12
                   && ngx_strncasecmp(name.data, (u_char *) "content-type",
                                      12) == 0)
        {
            r.headers_out.content_type = value;
        }
    }

    /* the escaper on every string taken from the client */
    check_escape(&r.method_name);
    check_escape(&r.uri);
    check_escape(&r.args);
    check_escape(&c.addr_text);

    /* the merged record, in a buffer of the size the input picks */
    size_total = (flags & 0x20) ? 65536 : 64 + (size_t) sz * 16;

    std::vector<u_char>  buf(size_total);

    ngx_str_set(&conf.remote_auth_log_server, "https://collector:8443");
    conf.total_buffer_size = size_total;

    if (flags & 0x80) {
        ngx_str_t  masked[] = { ngx_string("Cookie"), ngx_string("a"),
                                ngx_string("HOST"), ngx_string("server"),
                                ngx_string("Content-Type"),
                                ngx_string("cookie") };

        conf.redact = ngx_ext_redact_create(pool, masked,
                                            sizeof(masked) / sizeof(masked[0]));
        NGX_EXT_FUZZ_CHECK(conf.redact != NULL);
    }

    parts.log_headers = flags & 0x01;
    parts.log_payload = flags & 0x02;
    parts.truncate_request_body = (flags >> 2) & 1;
    parts.truncate_response_body = (flags >> 3) & 1;
    parts.request_id = id.len ? ngx_str_t{ id.len, hexid } : ngx_str_t{ 0, (u_char *) "" };

    ngx_ext_writer_init(&w, buf.data(), size_total - 1, NULL);

    len = ngx_ext_merged_build(&w, &r, &parts, &conf);

    if (len) {
        check_merged(buf.data(), len, size_total);

        /* the same record in room of exactly its bound */
        bound = ngx_ext_merged_bound(&r, &parts, &conf);
        NGX_EXT_FUZZ_CHECK(len <= bound);

        std::vector<u_char>  tight(bound);

        ngx_ext_writer_init(&w, tight.data(), bound, NULL);
        NGX_EXT_FUZZ_CHECK(ngx_ext_merged_build(&w, &r, &parts, &conf) == len);
        NGX_EXT_FUZZ_CHECK(ngx_memcmp(tight.data(), buf.data(), len) == 0);
    }

    /* the response record's header lines */
    ngx_ext_writer_init(&w, buf.data(), size_total - 1, NULL);

    ngx_ext_pack_custom_headers(&r, &w,
                                (flags & 0x40) ? MetaDataLogMode
                                               : DefaultLogMode,
                                conf.redact);

    check_lines(buf.data(), w.pos);
    check_own_names(buf.data(), w.pos);

    /* both modes given log headers: nothing is refused in room of the bound */
    bound = ngx_ext_custom_headers_bound(&r, 1, conf.redact);

    std::vector<u_char>  lines(bound);

    ngx_ext_writer_init(&w, lines.data(), bound, NULL);
    ngx_ext_pack_custom_headers(&r, &w,
                                (flags & 0x40) ? MetaDataLogMode
                                               : DefaultLogMode,
                                conf.redact);
    NGX_EXT_FUZZ_CHECK(w.refused == 0);

    ngx_http_core_module.ctx_index = saved_index;
    ngx_ext->request_id_var_index = saved_var;
    ngx_ext->instance_name = saved_instance;

    ngx_destroy_pool(pool);

    return 0;
}
