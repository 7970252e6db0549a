// The user manual, carried as data so that the program can print any part
// of it without files: `-doc` prints the topics, one section or the whole
// manual, and the graphical interface offers the sections in its Help menu.
// The texts are plain text for an 80-column terminal. The reference of the
// preferences inside the section "running" is made from the preference
// registry when the manual is first asked for, so that it lists exactly the
// preferences this program has, with their own documentation.
#pragma once

#include <string>
#include <vector>

namespace Strings {

struct section {
  std::string key;  // empty for a section shown only in the whole manual
  std::string title;
  std::string text;
};

// The 17 sections in order. Built at the first call: call it only once
// every module has created its preferences.
const std::vector<section>& manualSections();

// The first section whose key is exactly this text (an empty key finds the
// first section without one); null when there is none.
const section* find(const std::string& key);

// The reference of every documented preference, as the section "running"
// ends with it.
std::string preferenceReference();

// A preference's long documentation (written in a small TeX-like notation)
// as plain text filled to the width, every line indented by `indent`.
std::string fillDoc(const std::string& doc, std::size_t indent, std::size_t width);

void init();

}  // namespace Strings
