// SPDX-License-Identifier: BSD-2-Clause
// Moduli in hexadecimal, one per line, as batch-GCD programs read and write them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>

#include "audit/audit.h"

namespace qvk::audit {

enum class ModulusLine { not_hex, zero_byte, too_long };

// A line longer than this with its line feed is passed over, as for key lines.
inline constexpr std::size_t longest_modulus_line = 16383;

// Adds each modulus of the stream as a key without an exponent; true when it held one. Blank
// lines and lines that begin with '#' are passed over silently, every other line without a
// number is told to passed_over (may be empty). A line may have blanks around its digits and a
// leading "0x"; a carriage return before its line feed is dropped.
bool add_hex_moduli(KeySet& set, std::size_t file, std::FILE* stream,
                    const std::function<void(int line, ModulusLine why)>& passed_over);

}  // namespace qvk::audit
