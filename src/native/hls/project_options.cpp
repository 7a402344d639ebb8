/*
 * Declares the project settings as parameters with defaults, reads a call's arguments into a
 * ProjectOptions and turns one back into keyword arguments. The option names are spelled out in
 * all three places, so a new or renamed setting must be changed in each of them.
 */
#include "hls/project_options.hpp"

#include "host/arguments.hpp"
#include "host/script_values.hpp"

namespace nolar::hls {
namespace {

// clock_period and default_reuse_factor are left out because integer_argument reads them.
const char* const kTextParams[] = {"output_dir", "project_name",      "part",
                                   "io_type",    "default_precision", "strategy"};

} // namespace

nb::kwargs ProjectOptions::as_kwargs() const {
    nb::kwargs kw;
    kw["output_dir"] = output_dir;
    kw["project_name"] = project_name;
    kw["part"] = part;
    kw["clock_period"] = clock_period;
    kw["io_type"] = io_type;
    kw["default_precision"] = default_precision;
    kw["default_reuse_factor"] = default_reuse_factor;
    kw["strategy"] = strategy;
    return kw;
}

std::vector<Param> project_option_params() {
    return {Param("output_dir", "str", nb::str(kDefaultOutputDir)),
            Param("project_name", "str", nb::str(kDefaultProjectName)),
            Param("part", "str", nb::str(kDefaultPart)),
            Param("clock_period", "int", nb::int_(kDefaultClockPeriod)),
            Param("io_type", "str", nb::str(kDefaultIoType)),
            Param("default_precision", "str", nb::str(kDefaultPrecision)),
            Param("default_reuse_factor", "int", nb::int_(kDefaultReuseFactor)),
            Param("strategy", "str", nb::str(kDefaultStrategy))};
}

ProjectOptions read_project_options(const Args& a, bool scripts) {
    // All texts are checked before the integers, so a wrong text type is reported ahead of a bad
    // clock_period.
    for (const char* name : kTextParams)
        check_exact_text_argument(a[name], name);
    ProjectOptions o;
    o.clock_period = integer_argument(a["clock_period"], "clock_period");
    o.default_reuse_factor = integer_argument(a["default_reuse_factor"], "default_reuse_factor");
    if (scripts) {
        // Only output_dir is checked with spaces set to true.
        check_script_value(a["output_dir"], "output_dir", /*spaces=*/true);
        for (const char* name : {"project_name", "part", "io_type"})
            check_script_value(a[name], name);
    }
    // Stored only once every check has passed. Borrowing takes a new reference, so the options
    // stay valid after the arguments are gone.
    o.output_dir = nb::borrow(a["output_dir"]);
    o.project_name = nb::borrow(a["project_name"]);
    o.part = nb::borrow(a["part"]);
    o.io_type = nb::borrow(a["io_type"]);
    o.default_precision = nb::borrow(a["default_precision"]);
    o.strategy = nb::borrow(a["strategy"]);
    return o;
}

} // namespace nolar::hls
