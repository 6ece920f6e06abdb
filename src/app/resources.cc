// SPDX-License-Identifier: BSD-2-Clause
#include "app/resources.h"

namespace qvk {
namespace {

using ui::ControlKind;
using ui::ControlTemplate;
using ui::DialogTemplate;
using ui::STYLE_AUTOHSCROLL;
using ui::STYLE_BORDER;
using ui::STYLE_GROUP;
using ui::STYLE_TABSTOP;

// The four numbers after each text are x, y, width and height in dialog units. STYLE_GROUP stands
// on the first radio button and again on the label after the last one, so the four choices form
// one group and a new radio button belongs between those two rows.
constexpr ControlTemplate main_controls[] = {
    {ui::IDOK, ControlKind::DefPushButton, u"OK", 17, 75, 50, 14, STYLE_TABSTOP},
    {ui::IDCANCEL, ControlKind::PushButton, u"E&xit", 71, 75, 50, 14, STYLE_TABSTOP},
    {IDC_GENERATE, ControlKind::AutoRadioButton, u"&Generate new key", 19, 3, 80, 10, STYLE_GROUP | STYLE_TABSTOP},
    {IDC_CHANGE_PASSPHRASE, ControlKind::AutoRadioButton, u"Change &passphrase", 19, 16, 89, 10, 0},
    {IDC_CHANGE_COMMENT, ControlKind::AutoRadioButton, u"Change &comment", 19, 26, 85, 10, 0},
    {IDC_SHOW_FINGERPRINT, ControlKind::AutoRadioButton, u"Show &fingerprint", 19, 36, 68, 10, 0},
    {ui::ID_NONE, ControlKind::StaticText, u"&Identity file:", 7, 47, 36, 8, STYLE_GROUP},
    {IDC_IDENTITY, ControlKind::Edit, u"", 7, 56, 108, 14, STYLE_BORDER | STYLE_TABSTOP | STYLE_AUTOHSCROLL},
    {IDC_BROWSE, ControlKind::PushButton, u"...", 117, 56, 15, 14, STYLE_TABSTOP},
};

// The text control is 16 high, twice the one-line label in main_controls, which leaves room for a
// question of two lines such as generate_passphrase.
constexpr ControlTemplate prompt_controls[] = {
    {IDC_PROMPT_TEXT, ControlKind::StaticText, u"Static", 5, 7, 125, 16, 0},
    {IDC_PROMPT_INPUT, ControlKind::Edit, u"", 5, 24, 125, 14, STYLE_BORDER | STYLE_TABSTOP | STYLE_AUTOHSCROLL},
    {ui::IDOK, ControlKind::DefPushButton, u"OK", 15, 44, 50, 14, STYLE_TABSTOP},
    {ui::IDCANCEL, ControlKind::PushButton, u"Cancel", 68, 44, 50, 14, STYLE_TABSTOP},
};

// The size must hold every control: the browse button ends at 117 + 15 = 132 of 139, the bottom
// buttons at 75 + 14 = 89 of 93.
constexpr DialogTemplate main_template{IDD_MAIN, u"QV-keygen", 139, 93, u"Arial", 9, true, main_controls};
// Here the widest controls end at 5 + 125 = 130 of 135, the buttons at 44 + 14 = 58 of 65.
constexpr DialogTemplate prompt_template{IDD_PROMPT, u"QV-keygen", 135, 65, u"Arial", 9, false, prompt_controls};

}  // namespace

// The templates are local to this file and reached through these two functions; the references
// stay valid for the whole run, so callers free nothing.
const DialogTemplate& main_dialog_template() { return main_template; }
const DialogTemplate& prompt_dialog_template() { return prompt_template; }

}  // namespace qvk
