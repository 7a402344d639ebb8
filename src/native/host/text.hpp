// Building host texts from pieces: literal UTF-8 pieces and host values rendered as the host
// renders them (`str(value)`, float formats), kept as host strings throughout so that any text
// the host can hold passes through unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

namespace nolar {
namespace nb = nanobind;

// `str(value)`.
nb::str str_text(nb::handle value);

// `format(value, spec)`, e.g. ",.4f".
nb::str format_text(nb::handle value, const char* spec);

// `repr(value)`.
nb::str repr_text(nb::handle value);

// One line (or any text) assembled from pieces.
class Text {
  public:
    Text& operator<<(const char* piece);
    Text& operator<<(nb::handle value); // str(value)
    nb::str str() const;

  private:
    nb::list parts_;
};

// Lines joined with "\n", without a final line feed.
class Lines {
  public:
    void add(const char* line);
    void add(const Text& line) { lines_.append(line.str()); }
    nb::str joined() const;

  private:
    nb::list lines_;
};

// `text` (UTF-8) with every «name» replaced by the host text of the value given for that name.
// A marker without a value raises SystemError: templates and their values are ours.
nb::str fill_template(const char* text,
                      std::initializer_list<std::pair<const char*, nb::handle>> values);

} // namespace nolar
