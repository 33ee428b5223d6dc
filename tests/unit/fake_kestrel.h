/* Link-time fake of the support library for the daemon's unit tests.
 * Commands are recorded instead of run, bus calls answer canned replies,
 * the clock is set by the test; the MAC, copy and weekly-window helpers and
 * the UCI reading and writing are the real ones, working in a private
 * config directory. */
#ifndef FAKE_KESTREL_H
#define FAKE_KESTREL_H

#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <sys/types.h>
#include <string_view>
#include <vector>

#include "kestrel.h"

namespace fake {

/* every do_system line, in order (do_system runs nothing, returns 0), and
 * every command the daemon's loads start, its arguments joined by blanks
 * (see spawn) */
extern std::vector<std::string> commands;
/* the content of every file a recorded command named, by path, as it was
 * when the command "ran" */
extern std::map<std::string, std::string> files;
/* what a recorded command read on its standard input, by its index in
 * commands (from where its input stood when it started) */
extern std::map<size_t, std::string> inputs;
/* What the next recorded commands end with, in order: the exit status and
 * what they print; once used up, commands exit 0 printing nothing. */
struct outcome {
	int status;
	std::string output;
};
extern std::deque<outcome> outcomes;
/* The daemon's way of starting a command (reset() puts it in place when
 * the daemon is linked): records the command, ends it at once. */
pid_t spawn(const char *const argv[], int in_fd, int out_fd, int *status);
/* every ubus_call as "path method", in order */
extern std::vector<std::string> bus_calls;

/* Clears commands, files, outcomes, bus calls and canned replies, forgets
 * the state of the daemon's load queues, makes its saves write at once in
 * this process (no child), resets the clock to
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
