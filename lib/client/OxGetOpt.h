// OxGetOpt: the commands' option scanner. Option letters with their value forms, and bare words.
#pragma once

#include <string>
#include <vector>

#include "util/String.h"

// The option string lists the letters; what follows a letter says how its values are read:
//   "l"    a flag without values
//   "j^"   a list: the words after the option up to the next word that begins with '-'
//   "o:"   one value: the rest of the word ("-ofoo") or the next word
//   "r!%"  a list whose values each begin with the character after '!' ('%' here)
//   "U#"   a list whose first value may begin with '+' or '-' without being read as an option
// A word that begins with '-' and has a letter after it is that option (its letter is word[1], whether
// or not the string lists it: the command refuses letters it does not handle). Any other word is a bare
// word, reported with the letter '@' and read with value().
class OxGetOpt {
  public:
    OxGetOpt(int count, char** words, const char* options);
    ~OxGetOpt();
    OxGetOpt(const OxGetOpt&) = delete;
    OxGetOpt& operator=(const OxGetOpt&) = delete;

    // Stores the next option's letter and answers 0; -1 after the last word.
    int next(char* letter);
    // The values of the option just scanned: a NULL-terminated array the caller releases with freelist(),
    // null when it has none.
    char** list();
    int listsize() const { return static_cast<int>(values_.size()); }
    // The single value of the option just scanned (its first value), empty when it has none (listsize()
    // tells an empty value from none). A copy: the scanner's own values last only until the next next().
    std::string value() const {
        return values_.empty() ? std::string() : std::string(values_.front().view());
    }
    // Releases an array from list() and sets *list to null.
    static void freelist(char*** list);

    // Whether the option string is well formed: each letter at most once, '^', ':' and '#' only after a
    // letter, '!' followed by its character. The constructor checks it; a malformed string is a fault of
    // the command, fatal.
    static bool check_valid_optlist(const char* options);

  private:
    // The form of a letter in the option string: 0 not listed, else the character after it ('\0' for a
    // flag), with the '!' character in *begins.
    char form(char letter, char* begins) const;

    int count_;
    char** words_;
    string options_;
    char separator_ = ' ';
    std::vector<string> values_;
    int index_ = 1;  // the next word to look at
};
