/*
 * Sets up the parts of nginx's runtime that the modules' code relies on,
 * the way nginx's main() does, then runs the tests.
 */

#include "unit_support.h"

#include <fcntl.h>
#include <unistd.h>


#define NGX_UNIT_CONNECTIONS  8


namespace unit {
// Set by main() before the tests run; the helpers in this namespace read them through extern
// declarations.
ngx_log_t *log_ptr;
ngx_cycle_t *cycle_ptr;
int log_fd = -1;
}


int
main(int argc, char **argv)
{
    static ngx_log_t         log;
    static ngx_open_file_t   log_file;
    static ngx_cycle_t       cycle;
    static ngx_conf_t        cf;
    static u_char            hostname[] = "web-01";
    static ngx_connection_t  connections[NGX_UNIT_CONNECTIONS];
    static ngx_event_t       read_events[NGX_UNIT_CONNECTIONS];
    static ngx_event_t       write_events[NGX_UNIT_CONNECTIONS];
    char                     path[] = "/tmp/ngx_ext_unit_log.XXXXXX";
    ngx_uint_t               n;

    ::testing::InitGoogleTest(&argc, argv);

    /* gatekin's preconfiguration, which binds the state, does not run */
    ngx_ext = &ngx_gatekin_state;
    ngx_ext->gatekin = &gatekin;

    if (ngx_strerror_init() != NGX_OK) {
        return 1;
    }

    ngx_time_init();
    ngx_regex_init();
    ngx_pid = ngx_getpid();
    ngx_use_stderr = 0;

    unit::log_fd = mkstemp(path);
    if (unit::log_fd == -1) {
        perror("mkstemp");
        return 1;
    }
    unlink(path);

    log_file.fd = unit::log_fd;
    log_file.name.data = (u_char *) "unit.log";
    log_file.name.len = sizeof("unit.log") - 1;
    log.file = &log_file;
    log.log_level = NGX_LOG_DEBUG;

    ngx_pagesize = getpagesize();
    ngx_cacheline_size = NGX_CPU_CACHE_LINE;
    for (n = ngx_pagesize; n >>= 1; ngx_pagesize_shift++) { /* void */ }

    if (ngx_preinit_modules() != NGX_OK) {
        return 1;
    }

    cycle.log = &log;
    cycle.pool = ngx_create_pool(16384, &log);
    cycle.hostname.data = hostname;
    cycle.hostname.len = sizeof(hostname) - 1;
    ngx_cycle = &cycle;

    unit::log_ptr = &log;
    unit::cycle_ptr = &cycle;

    ngx_event_timer_init(&log);

    cf.log = &log;
    cf.pool = cycle.pool;
    cf.cycle = &cycle;

    if (init_policy_mutex(&cf) != NGX_OK) {
        return 1;
    }

    /*
     * a few connections, as a worker's event module makes them, so that a
     * link can be opened; no event module is set up, so that only a
     * connect() that fails at once is ever made
     */
    for (n = 0; n < NGX_UNIT_CONNECTIONS; n++) {
        connections[n].read = &read_events[n];
        connections[n].write = &write_events[n];
        connections[n].fd = (ngx_socket_t) -1;
        connections[n].data = (n + 1 < NGX_UNIT_CONNECTIONS)
                              ? &connections[n + 1] : NULL;
        read_events[n].closed = 1;
        write_events[n].closed = 1;
    }

    cycle.connections = connections;
    cycle.connection_n = NGX_UNIT_CONNECTIONS;
    cycle.free_connections = connections;
    cycle.free_connection_n = NGX_UNIT_CONNECTIONS;

    ngx_process = NGX_PROCESS_WORKER;

    return RUN_ALL_TESTS();
}
