// SPDX-License-Identifier: BSD-2-Clause
#include "cli/fingerprint.h"

#include <unistd.h>

#include <utility>

#include "app/acting.h"
#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/texts.h"
#include "cli/json.h"
#include "cli/messages.h"
#include "keylib/cipher.h"
#include "keylib/key_file.h"
#include "platform/codepage.h"
#include "platform/safe_path.h"
#include "platform/text.h"

namespace qvk {

void tell_file_failed(const std::string& name, const char* reason, int error, ui::TermOutput* json) {
  std::string shown = name == "-" ? messages::standard_input : shown_path(name.c_str());
  show_box_format(ui::MB_ICONERROR, texts::file_reason_format, shown.c_str(), reason);
  if (json != nullptr) json->print_line(json_error_object(name, reason, error).c_str());
}

namespace {

class FingerprintPrinter {
 public:
  FingerprintPrinter(const FingerprintRequest& request, ui::TermOutput& out)
      : request_(request), json_(request.format == FingerprintFormat::json), named_(request.files.size() > 1),
        code_page_(request.code_page != 0 ? request.code_page : locale_code_page()), out_(out),
        visit_{[this](const RsaKey& key, const char* comment, const IdentityLock* lock) {
                 show({0, key.e.get(), key.n.get(), nullptr, comment}, lock);
               },
               [this](const KeyLine& line) { show(line, nullptr); },
               {[this](int line, PassedOver why) {
                  ++passed_over_;
                  if (request_.verbose) notes_.emplace_back(line, why);
                },
                [this](int lines_before) { zeros_after_ = lines_before; }},
               json_} {}

  bool file(const std::string& operand) {
    name_ = operand;
    json_file_.clear();
    passed_over_ = 0;
    zeros_after_ = -1;
    notes_.clear();
    if (operand.empty()) return failed(messages::zero_length_name, 0);
    if (operand == "-") return told(read_key_stream(STDIN_FILENO, visit_));
    // Root reads each file as whoever the path belongs to, decided before it is opened.
    ActingUser acting{operand.c_str()};
    if (acting.refusal() != 0) return failed(no_key_of_error(acting.refusal()));
    return told(read_key_file(operand.c_str(), visit_));
  }

 private:
  bool failed(const char* reason, int error) {
    tell_file_failed(name_, reason, error, json_ ? &out_ : nullptr);
    return false;
  }
  bool failed(const NoKey& why) { return failed(messages::no_key_text(why), messages::no_key_errno(why)); }

  // What the reading passed over, and the file told as failed where it gave no key.
  bool told(const NoKey& why) {
    std::string shown = name_ == "-" ? messages::standard_input : shown_path(name_.c_str());
    if (zeros_after_ >= 0) show_box_format(ui::MB_ICONERROR, messages::zeros_end_format, shown.c_str(), zeros_after_);
    if (!why.found()) return failed(why);
    for (auto [line, passed] : notes_)
      show_box_format(ui::MB_ICONWARNING, messages::passed_over_line_format, shown.c_str(), line,
                      messages::passed_over_reason(passed));
    if (passed_over_ == 1) show_box_format(ui::MB_ICONWARNING, messages::line_passed_over_format, shown.c_str());
    if (passed_over_ > 1)
      show_box_format(ui::MB_ICONWARNING, messages::lines_passed_over_format, shown.c_str(), passed_over_);
    return true;
  }

  // "file" and, for a name that is no UTF-8, "file_base64": made once for each file.
  const std::string& json_file() {
    if (json_file_.empty()) append_json_bytes(json_file_, "file", name_, locale_code_page(), true);
    return json_file_;
  }

  // A key, of a key line or (number 0) of an identity file, which has a lock when JSON is written.
  void show(const KeyLine& key, const IdentityLock* lock) {
    const BIGNUM *e = key.e, *n = key.n;
    std::string text;
    if (json_) {
      KeyFingerprints both = key_fingerprints(e, n);
      text.reserve(256);
      text = "{" + json_file();
      text += key.number != 0 ? ",\"line\":" + std::to_string(key.number) : ",\"line\":null";
      text += ",\"bits\":" + std::to_string(BN_num_bits(n));
      text += ",\"md5\":\"";
      text += both.md5;
      text += "\",\"sha256\":\"";
      text += both.sha256;
      text += '"';
      // The fields of a key line apart; the display shows the host where a line has no comment.
      if (key.number != 0) append_json_optional_bytes(text, "host", key.host, code_page_);
      append_json_optional_bytes(text, "comment", key.comment, code_page_);
      if (lock != nullptr) {
        text += ",\"cipher\":";
        append_json_string(text, lock->cipher < cipher_count ? wide_to_utf8(cipher_name(lock->cipher))
                                                             : "unknown " + std::to_string(lock->cipher));
        text += lock->passphrase < 0 ? ",\"passphrase\":null" : lock->passphrase == 1 ? ",\"passphrase\":true"
                                                                                       : ",\"passphrase\":false";
      }
      text += '}';
      // Printable ASCII: written as it is.
      out_.print_line(text.c_str());
      return;
    }
    if (named_) text = shown_path(name_.c_str()) + ": ";
    const char* comment = key.comment != nullptr ? key.comment : key.host;
    text += std::to_string(BN_num_bits(n)) + " " + key_fingerprint_text(e, n, request_.hash) + " " +
            (comment ? shown_comment(comment, code_page_) : texts::no_comment);
    // Shown as the display shows it, in the terminal's character set.
    out_.print_text_line(text.c_str());
  }

  const FingerprintRequest& request_;
  bool json_, named_;
  int code_page_;
  ui::TermOutput& out_;
  std::string name_, json_file_;
  // What the reading of the file now read passed over.
  int passed_over_ = 0, zeros_after_ = -1;
  std::vector<std::pair<int, PassedOver>> notes_;
  const KeyFileVisitor visit_;
};

}  // namespace

bool show_fingerprints(const FingerprintRequest& request, ui::TermOutput& out) {
  FingerprintPrinter printer(request, out);
  // The operands of one command: a folder's path is looked up once for all its files.
  DecisionBatch batch;
  bool all = true;
  for (const std::string& file : request.files) all = printer.file(file) && all;
  return all;
}

}  // namespace qvk
