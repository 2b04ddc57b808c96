/* Sanitizer settings built into the sanitized programs that run on the simulated board: the
 * sandbox gives them no environment of ours, and their console is the scenario's. Every report
 * goes to /tmp/fwinst-sanitizer.<pid> of the board (its work directory on the host), where the
 * scenarios look for it, and ends the program. */
__attribute__((visibility("default"), used)) const char *__asan_default_options(void)
{
    return "log_path=/tmp/fwinst-sanitizer:halt_on_error=1:detect_leaks=1";
}

__attribute__((visibility("default"), used)) const char *__ubsan_default_options(void)
{
    return "log_path=/tmp/fwinst-sanitizer:halt_on_error=1:print_stacktrace=1";
}
