// How the JSON code prints floating-point numbers. Both forms use the fewest
// digits that read back to the same double.
#pragma once

#include <string>

namespace quorvel {

// JSON text: "1.5", "0.0", "-0.0", "1e-7", "1.8446744073709552e19";
// an integral value keeps a ".0" while it has at most 16 digits.
// NaN and the infinities have no JSON form and are written as null.
void append_json_float(std::string& out, double value);

// Plain decimal notation without an exponent, always with a decimal point:
// "1.5", "100000000000000000000.0", "0.0000001". Used where a message quotes
// a number ("floating point `1.5`").
std::string plain_decimal(double value);

}  // namespace quorvel
