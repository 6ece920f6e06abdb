#include "app/commands.h"

namespace qvk {

void cmd_generate_key() {}
void cmd_change_passphrase() {}
void cmd_change_comment() {}
void cmd_show_fingerprint() {}

}  // namespace qvk
