/*
 * The libFuzzer build's runtime: what the unit suite's main sets up (log,
 * pools, clock, the shared state, the policy lock), made once before the
 * first input.  The log goes to /dev/null at debug level, so that every
 * line the code would log is still formatted.
 */

#include "fuzz.h"
#include "nginx_ext_cfg_sync.h"
#include "nginx_ext_policy.h"

#include <fcntl.h>
#include <unistd.h>


extern "C" {
extern ngx_module_t      gatekin;
extern ngx_ext_shared_t  ngx_gatekin_state;
}


extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static ngx_log_t        log;
    static ngx_open_file_t  log_file;
    static ngx_cycle_t      cycle;
    static ngx_conf_t       cf;
    static u_char           hostname[] = "web-01";
    ngx_uint_t              n;

    ngx_ext = &ngx_gatekin_state;
    ngx_ext->gatekin = &gatekin;

    if (ngx_strerror_init() != NGX_OK) {
        abort();
    }

    ngx_time_init();
    ngx_regex_init();
    ngx_pid = ngx_getpid();
    ngx_use_stderr = 0;

    log_file.fd = open("/dev/null", O_WRONLY);
    log_file.name.data = (u_char *) "/dev/null";
    log_file.name.len = sizeof("/dev/null") - 1;
    log.file = &log_file;
    log.log_level = NGX_LOG_DEBUG;

    ngx_pagesize = getpagesize();
    ngx_cacheline_size = NGX_CPU_CACHE_LINE;
    for (n = ngx_pagesize; n >>= 1; ngx_pagesize_shift++) { /* void */ }

    if (ngx_preinit_modules() != NGX_OK) {
        abort();
    }

    cycle.log = &log;
    cycle.pool = ngx_create_pool(16384, &log);
    cycle.hostname.data = hostname;
    cycle.hostname.len = sizeof(hostname) - 1;
    ngx_cycle = &cycle;

    ngx_event_timer_init(&log);

    cf.log = &log;
    cf.pool = cycle.pool;
    cf.cycle = &cycle;

    if (init_policy_mutex(&cf) != NGX_OK) {
        abort();
    }

    ngx_process = NGX_PROCESS_WORKER;

    return 0;
}
