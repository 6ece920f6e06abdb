// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <string>

namespace qvk {

// Full path of the running program; empty when the system cannot tell.
std::string program_path();

}  // namespace qvk
