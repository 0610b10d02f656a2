#pragma once
// The text content of an HTML fragment: tags with their attributes,
// comments and the content of script and style elements are dropped; text
// and the content of textarea and title elements are kept byte for byte,
// character references included (nothing is decoded).
//
//   StripTags("<b>&amp; x</b> <script>y()</script>")  // "&amp; x "
//
// A fragment without markup comes back unchanged. Markup the scanner cannot
// read (a malformed attribute name) ends the text there; an attribute value
// whose closing quote never comes ends it too. Never fails; safe on any thread.

#include <string>
#include <string_view>

namespace libs::utils {

std::string StripTags(std::string_view html);

}  // namespace libs::utils
