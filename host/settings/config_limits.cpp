#include "host/settings/config_limits.h"

#include <vector>

#include "host/settings/settings.h"

namespace pbxhost {
namespace {

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// One pass over the text, as a TOML reader would go, keeping only what the
// limits count: where a key is being read, its parts and dots, the open
// arrays and inline tables.
class ShapeScan {
 public:
  ShapeScan(std::string_view text, const std::string& path) : text_(text), path_(path) {}

  void Run() {
    if (text_.size() > kConfigMaxBytes) {
      throw SettingsError(path_ + ": the file is larger than 1 MiB (" +
                          std::to_string(text_.size()) +
                          " bytes); a config file is a few dozen lines");
    }
    while (at_ < text_.size()) Step();
  }

 private:
  [[noreturn]] void Refuse(const std::string& what) const {
    throw SettingsError(path_ + ":" + std::to_string(line_) + ": " + what);
  }

  void StartKey() {
    in_key_ = true;
    dots_ = 0;
    part_ = 0;
  }
  void EndKey() {
    if (++keys_ > kConfigMaxKeys) {
      Refuse("more than " + std::to_string(kConfigMaxKeys) +
             " keys; a config file has a few dozen");
    }
    in_key_ = false;
    header_ = false;
  }
  void CountPart(std::size_t bytes) {
    if (bytes > kConfigMaxKeyBytes) {
      Refuse("a key longer than " + std::to_string(kConfigMaxKeyBytes) + " bytes");
    }
  }

  void Step() {
    const char c = text_[at_];
    if (c == '\n') {
      ++line_;
      ++at_;
      // A new line starts a key, unless an array goes on over it.
      if (open_.empty()) {
        StartKey();
        header_ = false;
      }
      return;
    }
    if (c == '#') {
      while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      return;
    }
    if (c == '"' || c == '\'') {
      const std::size_t length = SkipString(c);
      if (in_key_) CountPart(length);
      return;
    }
    ++at_;
    if (in_key_) {
      KeyChar(c);
    } else {
      ValueChar(c);
    }
  }

  void KeyChar(char c) {
    if (IsBareKeyChar(c)) {
      CountPart(++part_);
      return;
    }
    part_ = 0;
    if (c == '.') {
      if (++dots_ > kConfigMaxKeyDots) {
        Refuse("a key of more than " + std::to_string(kConfigMaxKeyDots + 1) +
               " dotted parts; a setting's key has at most 2");
      }
    } else if (c == '[' && open_.empty() && dots_ == 0) {
      header_ = true;  // [table] or [[table]]
    } else if (c == ']' && header_) {
      EndKey();
    } else if (c == '=' && !header_) {
      EndKey();
    } else if (c == '}' && !open_.empty() && open_.back() == '{') {
      open_.pop_back();  // an empty inline table, or a comma before its end
      in_key_ = false;
    }
    // Anything else (blanks, what is not TOML) is the parser's to judge.
  }

  void ValueChar(char c) {
    if (c == '[' || c == '{') {
      open_.push_back(c);
      if (static_cast<int>(open_.size()) > kConfigMaxNesting) {
        Refuse("arrays or inline tables nested more than " + std::to_string(kConfigMaxNesting) +
               " deep");
      }
      if (c == '{') StartKey();
    } else if (c == ']' || c == '}') {
      if (!open_.empty()) open_.pop_back();
    } else if (c == ',' && !open_.empty() && open_.back() == '{') {
      StartKey();
    }
  }

  // Past a string that starts at at_ with `quote` (basic or literal, on one
  // line or three quotes long); its length in bytes between the quotes. An
  // unterminated one ends at its line's end (or the text's).
  std::size_t SkipString(char quote) {
    const bool triple = text_.compare(at_, 3, std::string(3, quote)) == 0;
    const std::size_t marks = triple ? 3 : 1;
    const std::string_view end(triple ? text_.substr(at_, 3) : text_.substr(at_, 1));
    at_ += marks;
    std::size_t length = 0;
    while (at_ < text_.size()) {
      const char d = text_[at_];
      if (d == '\n') {
        if (!triple) break;
        ++line_;
      }
      if (quote == '"' && d == '\\' && at_ + 1 < text_.size()) {
        if (text_[at_ + 1] == '\n') ++line_;
        at_ += 2;
        length += 2;
        continue;
      }
      if (text_.compare(at_, marks, end) == 0) {
        at_ += marks;
        break;
      }
      ++at_;
      ++length;
    }
    return length;
  }

  std::string_view text_;
  const std::string& path_;
  std::size_t at_ = 0;
  int line_ = 1;
  std::vector<char> open_;  // the open arrays ('[') and inline tables ('{'), innermost last
  bool in_key_ = true;      // a line's start, a table header, an inline table's next key
  bool header_ = false;
  std::size_t part_ = 0;    // bytes of the bare key part being read
  int dots_ = 0;
  int keys_ = 0;
};

}  // namespace

void CheckConfigShape(std::string_view text, const std::string& path) {
  ShapeScan(text, path).Run();
}

}  // namespace pbxhost
