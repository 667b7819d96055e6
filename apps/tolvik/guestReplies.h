/*
 * The data texts of guest operations and how tolvik prints them: the
 * directory listing ("rem" and "fxi" elements), the process listing
 * ("proc"), the environment ("ev"), the tools' property list (base64 of a
 * serialised property list), and the texts of the guest query.
 *
 * Element texts are found with the automation finders (tarnMsg.h) and
 * percent-unescaped.  The parsers may write NUL characters into the text
 * they walk.  A text they refuse raises std::runtime_error after the lines
 * already printed.
 */
#ifndef TOLVIK_GUESTREPLIES_H
#define TOLVIK_GUESTREPLIES_H

#include <cstdint>
#include <ostream>
#include <string>

#include <toml++/toml.h>

namespace Guest {

/* "%b %d %H:%M" in local time; "Unable to convert file time to string" when
 * the time cannot be converted or formats to nothing. */
std::string FileTimeToString(uint64_t seconds);
void PrintLsRow(std::ostream &out, const std::string &perms, const std::string &flags,
                const std::string &owner, const std::string &group, const std::string &size,
                const std::string &modTime, const std::string &createTime,
                const std::string &accessTime, const std::string &name,
                const std::string &symlink);
/* The listing table of a "ls" reply. */
void PrintListing(char *text, std::ostream &out);
/* "processes": one table per "proc" element, every value a string. */
void AddProcessTable(char *text, toml::table &document);
/* One line per "ev" element. */
void PrintEnvironment(char *text, std::ostream &out);
/* The known tools properties of a base64 property list, one a line. */
void PrintToolsProperties(const char *text, std::ostream &out);

/* What a copy that the copy library ended with (success, status) fails
 * with; "" for a success (status 0, success true). */
std::string CopyFailureText(bool success, uint32_t status);

/* "<d> days, <h> hours, <m> minutes, <s> seconds" of hundredths of a
 * second, "unknown" below one second. */
std::string UptimeText(int64_t hundredths);
/* "1.50KB": the count divided by 1024 up to seven times, two decimals. */
std::string SizeText(uint64_t bytes);

} // namespace Guest

#endif
