/*
 * The password of an encrypted VM configuration: reading it from the user
 * and telling whether a configuration file needs one.
 *
 * A password lives only in a PasswordHolder: a heap UTF-8 text whose
 * deleter overwrites it with zero bytes before freeing it (errno kept).
 * Nothing here logs or prints a password.
 */
#ifndef TOLVIK_PASSWORD_H
#define TOLVIK_PASSWORD_H

#include <memory>
#include <string>

using PasswordHolder = std::shared_ptr<char>;

/* Takes ownership of a malloc'd text (or NULL). */
PasswordHolder MakePasswordHolder(char *text);

/*
 * Shows the prompt and reads one line (at most 1023 bytes are kept; the
 * newline is removed).  Without echo the controlling terminal is read with
 * echo turned off; without a terminal, standard input is read (with echo
 * off when it is a terminal) and the prompt goes to standard error.  With
 * echo the prompt goes to standard error and standard input is read as is.
 * NULL at end of input, on a read error, or when the text is not valid in
 * the current encoding.
 */
PasswordHolder PromptPassword(const std::string &prompt, bool echo);

/* TRUE when the configuration file loads and is encrypted; FALSE (with a
 * warning in the log) for an empty path or a file that does not load. */
bool IsEncryptedConfigFile(const std::string &path);

#endif
