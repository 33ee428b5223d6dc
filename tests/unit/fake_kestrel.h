/* Link-time fake of the support library for the daemon's unit tests.
 * Commands are recorded instead of run, bus calls answer canned replies,
 * the clock is set by the test; the MAC, copy and weekly-window helpers and
 * the UCI reading and writing are the real ones, working in a private
 * config directory. */
#ifndef FAKE_KESTREL_H
#define FAKE_KESTREL_H

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel.h"

namespace fake {

/* every do_system line, in order (do_system runs nothing, returns 0) */
extern std::vector<std::string> commands;
/* every ubus_call as "path method", in order */
extern std::vector<std::string> bus_calls;

/* Clears commands, bus calls and canned replies, resets the clock to
 * Wednesday 2024-05-15 12:00:00 and makes a fresh, empty config dir. */
void reset();
/* the directory easy_uci_* and direct_uci_* read and write in */
std::string confdir();
/* put a UCI file there */
void write_package(const std::string &name, const std::string &text);
/* "" when missing */
std::string read_package(const std::string &name);
/* Canned reply of ubus_call: the JSON text of the reply table, handed to
 * the callback before ubus_call returns 0. nullptr (or never set): the
 * call fails with status 4 and the callback is not run. */
void set_bus_reply(const std::string &path, const std::string &method, const char *json);
/* Canned reply given as the bytes of the reply table's attributes, taken
 * as they are (malformed headers too, as a peer could send them): the
 * callback gets them as blob_message makes them. */
void set_bus_reply_raw(const std::string &path, const std::string &method,
	std::string_view attrs);
/* A message as a method or a reply callback gets it: the attributes' bytes
 * behind a blob header of their length, in storage that ends with them (a
 * read past them is caught by the sanitizers). */
std::vector<char> blob_message(std::string_view attrs);
/* what get_now_tm returns from now on (tm_wday and tm_yday are used as
 * given) */
void set_now(const struct tm &tm);
/* get_now_tm returns -1 */
void set_now_fails(bool fails);

}

#endif
