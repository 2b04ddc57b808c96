// fwinst-check IMAGE TOOLS: whether fwinst will install a package, without a board.
#include <cstdio>

#include "fwinst_check/options.h"
#include "fwinst_check/package.h"
#include "fwinst_check/report.h"

int main(int argc, char **argv)
{
    check_options options;
    // Parsing runs before the package is opened, so a bad command line ends with status 2, and its
    // message and usage go to stderr, apart from the report on stdout.
    if (const std::string fault = parse_options(argc, argv, options); !fault.empty()) {
        std::fprintf(stderr, "fwinst-check: %s\n\n%s", fault.c_str(), CHECK_USAGE);
        return 2;
    }
    if (options.help) {
        std::fputs(CHECK_USAGE, stdout);
        return 0;
    }
    const check_report report = check_package(options);
    const std::vector<std::string> families = family_names(checked_families(options));
    const std::string out = options.json ? report_json(report, families, options.strict)
                                         : report_text(report, families, options.strict);
    std::fputs(out.c_str(), stdout);
    // The rendered report and the exit status get the same strict flag; change them together.
    return check_exit_status(report, options.strict);
}
