// The four commands of the main dialog. Each works on identity_path and talks to the user itself.
#pragma once

namespace qvk {

void cmd_generate_key();
void cmd_change_passphrase();
void cmd_change_comment();
void cmd_show_fingerprint();

}  // namespace qvk
