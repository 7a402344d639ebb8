// generate_tcl: the HLS build script of a project, from its template.
#include "fpga/script_templates.hpp"
#include "fpga/scripts.hpp"

#include "host/arguments.hpp"
#include "host/errors.hpp"
#include "host/number.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

namespace nolar::fpga {
namespace {

// `str(config.part)`, refused when it could change the script.
nb::str part_text(nb::handle config) {
    nb::str part = str_text(attr(config, "part"));
    check_script_value(part, "part");
    return part;
}

} // namespace

nb::str generate_tcl(nb::handle config, nb::handle project_name) {
    check_text_argument(project_name, "project_name");
    check_script_value(project_name, "project_name");
    Number clock(attr(config, "clock_period_ns"));
    Number percent(attr(config, "clock_uncertainty_pct"));
    Number uncertainty = (clock * percent) / Number::real(100.0);
    nb::str mhz = format_text((Number::real(1000.0) / clock).object(), ".0f");
    nb::str uncertainty_text = format_text(uncertainty.object(), ".2f");
    nb::str clock_text = str_text(clock.object());
    // The part is read twice, once for each place it stands.
    nb::str header_part = part_text(config);
    nb::str part = part_text(config);
    return fill_template(kTclScriptTemplate, {{"project_name", project_name},
                                              {"header_part", header_part},
                                              {"clock", clock_text},
                                              {"mhz", mhz},
                                              {"part", part},
                                              {"uncertainty", uncertainty_text}});
}

} // namespace nolar::fpga
