// Module nolar.backend.fpga.vexa: the known boards and parts, the board configuration record and
// the HLS TCL build script.
#include "fpga/scripts.hpp"
#include "hls/project_options.hpp"
#include "host/arguments.hpp"
#include "host/errors.hpp"
#include "host/function.hpp"
#include "host/records.hpp"
#include "host/values.hpp"

namespace nb = nanobind;
using nolar::Args;
using nolar::Param;

namespace {

// Publishes the board and part tables, the VexaConfig record and the TCL generator. The C++ arrays
// serve to fill two Python dictionaries at import; after that, the methods of VexaConfig read the
// dictionaries through the module, so entries added from Python are seen as well. A board key
// leads to a part number through VEXA_PARTS, for_board puts that part into a record, and the
// resources property leads from the part to its limits through VEXA_RESOURCES.
const char* const kModule = "nolar.backend.fpga.vexa";

const char* const kModuleDoc =
    "Xilinx boards, parts and resources, the board configuration record and the HLS TCL\n"
    "build script (Vivado HLS 2019-2021 and Vitis HLS 2022-2025).";

const char* const kConfigDoc =
    "Target part and clock of an HLS build.\n\n"
    "part is the Xilinx part number; clock_period_ns the clock period in nanoseconds (5 ns is\n"
    "200 MHz); clock_uncertainty_pct the clock uncertainty as a percentage of the period.";

struct Board {
    const char* key;
    const char* part;
};

// Keys must be unique, because a later duplicate would replace the earlier entry in the
// dictionary. Parts may repeat, as they do for the two pynq boards.
const Board kBoards[] = {
    {"zcu102", "xczu9eg-ffvb1156-2-i"},  {"zcu104", "xczu7ev-ffvc1156-2-e"},
    {"zcu111", "xczu28dr-ffvg1517-2-e"}, {"ultra96", "xczu3eg-sbva484-1-e"},
    {"pynq_z1", "xc7z020clg400-1"},      {"pynq_z2", "xc7z020clg400-1"},
};

struct Resources {
    const char* part;
    long long luts, ffs, bram36, bram_bytes, dsp48, ultraram;
};

// The part text has to match kBoards character for character, since it is the lookup key. Two of
// the five distinct parts above have an entry.
const Resources kResources[] = {
    {"xczu9eg-ffvb1156-2-i", 274080, 548160, 912, 4202496, 2520, 0},
    {"xc7z020clg400-1", 53200, 106400, 140, 645120, 220, 0},
};

nb::dict parts_table() {
    nb::dict table;
    for (const Board& b : kBoards)
        table[b.key] = b.part;
    return table;
}

nb::dict resources_table() {
    nb::dict table;
    for (const Resources& r : kResources) {
        // A new dictionary for each part; one shared across the loop would leave every part
        // showing the last row's numbers.
        nb::dict limits;
        limits["luts"] = r.luts;
        limits["ffs"] = r.ffs;
        limits["bram36"] = r.bram36;
        // For example, 912 x 4,608 = 4,202,496 and 140 x 4,608 = 645,120. The product is stored
        // rather than computed, so change both numbers together.
        limits["bram_bytes"] = r.bram_bytes; // bram36 x 4,608 bytes
        limits["dsp48"] = r.dsp48;
        limits["ultraram"] = r.ultraram;
        table[r.part] = limits;
    }
    return table;
}

// The table's own mapping for the record's part, or a fresh empty one.
nb::object resources(const Args& a) {
    // Looked up on each access instead of being captured, so a replaced or extended table takes
    // effect at once.
    nb::object table = nolar::import_attr(kModule, "VEXA_RESOURCES");
    nb::object part = nolar::attr(a["self"], "part");
    // On a dictionary this tests the keys. It returns -1 with a Python error set when the part
    // cannot be hashed, hence the status check around it.
    if (nolar::checked_status(PySequence_Contains(table.ptr(), part.ptr())))
        return nolar::item(table, part);
    // Reached, for instance, by a zcu104 record, whose part has no resource entry. Changes a
    // caller makes to this dictionary affect no one else.
    return nb::dict();
}

nb::object for_board(const Args& a) {
    nb::handle cls = a["cls"], board = a["board"];
    nolar::check_text_argument(board, "board");
    nb::object parts = nolar::import_attr(kModule, "VEXA_PARTS");
    if (!nolar::checked_status(PySequence_Contains(parts.ptr(), board.ptr()))) {
        nb::object keys = nolar::list_of(parts);
        // Formatted by Python's str.format, so the keys appear as a list: for "abc" the text
        // starts "Unknown board: abc. Available: ['zcu102', 'zcu104',".
        nb::object message =
            nb::str("Unknown board: {}. Available: {}").attr("format")(board, keys);
        // The error must be set before the throw, because python_error picks up the pending Python
        // error when it is constructed.
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    }
    // Calling cls rather than a fixed class lets a subclass get records of its own type. Only part
    // is passed, so the clock fields keep their defaults.
    return nb::borrow(cls)(nb::arg("part") = nolar::item(parts, board));
}

nb::object config_class() {
    nb::dict members;
    nb::object getter = nolar::make_function(
        {"resources",
         {Param("self")},
         "Dict[str, int]",
         "Resource limits of the part (luts, ffs, bram36, bram_bytes, dsp48, ultraram); empty\n"
         "when the part is not in VEXA_RESOURCES.",
         resources},
        kModule, "VexaConfig");
    // Calls Python's built-in property type on the getter. The type object is not owned here, so
    // it is borrowed, which keeps its reference count balanced.
    members["resources"] = nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type))(getter);
    nb::object builder = nolar::make_function(
        {"for_board",
         {Param("cls"), Param("board", "str")},
         "'VexaConfig'",
         "A record for a board key of VEXA_PARTS, with the default clock and uncertainty.",
         for_board},
        kModule, "VexaConfig");
    // classmethod supplies the class as the first argument, which is the cls that for_board reads.
    members["for_board"] = nb::borrow(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(builder);
    // With the defaults, the uncertainty is 12.5 percent of 5 ns, or 0.625 ns.
    return nolar::make_dataclass(
        kModule, "VexaConfig", kConfigDoc,
        {
            {"part", "str", nb::str(nolar::hls::kDefaultPart), false, "Xilinx part number."},
            {"clock_period_ns", "float", nb::float_(5.0), false, "Clock period, ns."},
            {"clock_uncertainty_pct", "float", nb::float_(12.5), false,
             "Clock uncertainty, percent of the period."},
        },
        members);
}

nb::object generate_tcl(const Args& a) {
    return nolar::fpga::generate_tcl(a["config"], a["project_name"]);
}

} // namespace

NB_MODULE(vexa, m) {
    m.doc() = kModuleDoc;
    m.attr("VEXA_PARTS") = parts_table();
    m.attr("VEXA_RESOURCES") = resources_table();
    m.attr("VexaConfig") = config_class();
    // The project name defaults to the same constant as in generate_build_script, so the two
    // scripts agree when neither is given a name.
    nolar::def_function(
        m, {"generate_tcl",
            {Param("config", "VexaConfig"),
             Param("project_name", "str", nb::str(nolar::hls::kDefaultProjectName))},
            "str",
            "The HLS TCL build script for the record's part and clock: a fresh project, C\n"
            "simulation, synthesis and export as an IP catalog core. Names that would change\n"
            "what the script does are refused with ValueError.",
            generate_tcl});
}
