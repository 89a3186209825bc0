/*
 * UBSan reads its options when it first reports.  In an nginx worker that
 * is after nginx wrote its process title over the process's environment,
 * where the runtime looks for UBSAN_OPTIONS, so a report there would come
 * without its stack and past the suppressions: the options come from here
 * (scripts/sanitize.sh links this into nginx and the modules).
 */

const char *__ubsan_default_options(void);

const char *
__ubsan_default_options(void)
{
    return UBSAN_DEFAULTS;
}
