#pragma once
// Pickle streams the text patterns cannot read: protocol 4 and 5 imports (length-prefixed
// module and name, then STACK_GLOBAL) and pickles carried as base64.
#include <string_view>

namespace quarn::analyzers {

// The bytes (raw, or carried as text with each byte from 0x80 as a UTF-8 character) import a
// callable from os, nt, posix, builtins or __builtin__ with STACK_GLOBAL.
bool pyPickleStackGlobalImport(std::string_view bytes);
// Either import form: the protocol 0 "c<module>\n" line or STACK_GLOBAL.
bool pyPickleImportsDangerous(std::string_view bytes);
// A base64 run in the text that starts like a pickle (protocol 2 to 5 header, or a protocol 0
// import of those modules).
bool pyHasBase64PickleStart(std::string_view text);
// One of the first base64 runs that start like a pickle decodes to a stream importing from them.
bool pyBase64PickleImport(std::string_view text);

}  // namespace quarn::analyzers
