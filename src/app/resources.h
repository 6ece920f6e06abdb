// SPDX-License-Identifier: BSD-2-Clause
// The dialog templates and the icon of the front end.
#pragma once

#include "ui/ui.h"

namespace qvk {

inline constexpr int IDD_MAIN = 101;
inline constexpr int IDD_PROMPT = 102;
inline constexpr int IDI_KEYGEN = 103;

inline constexpr int IDC_GENERATE = 1000;
inline constexpr int IDC_CHANGE_PASSPHRASE = 1001;
inline constexpr int IDC_CHANGE_COMMENT = 1002;
inline constexpr int IDC_SHOW_FINGERPRINT = 1003;
inline constexpr int IDC_IDENTITY = 1004;
inline constexpr int IDC_BROWSE = 1005;
inline constexpr int IDC_PROMPT_INPUT = 1006;
inline constexpr int IDC_PROMPT_TEXT = 1007;

const ui::DialogTemplate& main_dialog_template();
const ui::DialogTemplate& prompt_dialog_template();

}  // namespace qvk
