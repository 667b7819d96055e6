/*
 * norvane-tqx: the stand-in VM process.  It is started and reached exactly
 * as the real one: the command line, the start-up socket, the per-VM socket
 * directory and its sockets.  It serves the Zestro transport and answers
 * every request from a reply script, so that tests can drive every frame.
 *
 * Command line (anything else: one line on standard error, exit status 1):
 *    norvane-tqx [-P] [-s <key>=<value>]... [-# <identity>]
 *                -@ transport|duplex=<fd>;msgs=ui|no[;instance=1]
 *                [-D <fd>] [-K <fd>] [-Y <fd>] <configuration path>
 *  -@ names the start-up socket: "transport" sends START on it once the
 *  serving side has adopted it; "duplex" serves the VM's tree on it
 *  (norvaneTqxVmdb.h).  Either comes last, once the tree, the automation
 *  socket and "tqx-live-fd" are served: a client told the VM started finds
 *  it alive.  -D (a length byte and a secret) and -K (the key
 *  cache, up to EOF) are read whole and wiped, never logged; the key cache
 *  opens an encrypted configuration, and so does -Y (its password, up to
 *  EOF, wiped after the open).  Without -@ it runs alone (as the graphical
 *  program starts it): the VM is on at once (tqxAutomationPower.h).
 *
 * When it cannot start (the configuration path does not exist, its
 * configuration cannot be opened and locked, its socket directory cannot be
 * made) it writes "<number> <message>" to standard error, as the real
 * process does (-11: not found, -60: locked, -54: a key is missing, -37:
 * no permission, -5: already exists, -61: path too long, -62: out of
 * descriptors or space, -46: another failure; -1, which the client reports
 * as "not enough memory", only for memory), and exits with 1 before any
 * START.  Once started it holds the configuration's
 * file lock until it exits.
 *
 * Files: "<vmdir>/norvane-tqx.log", the log; "<vmdir>/norvane-tqx.settings",
 * its knobs, lines "name = value" ('#' starts a comment):
 *    reply.<Device>.<Command> = step; step; ...
 *        Command is the RPC's method, "queryFields" for QUERY, "notify" for
 *        NOTIFY.  Steps, in order:
 *          progress <cur>/<max>   an in-progress STATUS
 *          msg <id> <text>        a message for the next answer; messages
 *                                 are in list order, head first
 *          done | error           CMD_DONE | CMD_ERROR STATUS
 *          data <hex>             a DATA frame carrying those reply bytes
 *          publish <Device>       PUBLISH to every client
 *          delay <ms>             wait (on the poll loop)
 *          close                  close this client's connection
 *          raw <hex>              unframed bytes to this client
 *          handoff                give this client to "handoffTo"; the
 *                                 request is answered by the taker
 *          uiclients              CMD_DONE with the message "tqx.uiClients"
 *                                 whose text is the number of UI clients
 *          fsr <ms>               fast suspend: the tree's clients are
 *                                 closed, "tqx-vmdb-fd" listens again after
 *                                 ms (norvaneTqxVmdb.h)
 *          exit <code>            end the process with that status
 *        Without a line: RPC answers done, QUERY an error "Command not
 *        implemented.", NOTIFY nothing.  Answers name the request's device.
 *    handoffTo = <configuration path>   the instance "handoff" gives to
 *    idleExitMs = 600000     exit after this long without a client while
 *                            the VM is not powered on (tqxPower.h)
 *    lifetimeMs = 3600000    exit after this long in any case
 *    startError = <n> <message>   fail the start with that stderr line
 *    startStall = 1          never send START; exit once the client closes
 *    startDelayMs = <ms>     wait this long before the log opens (a slow start)
 *    guest.*                 the simulated guest (tqxGuest.h)
 *    longOps.holdFirstReportMs = <ms>   a long method waits at its first
 *                            progress report for its cancel (tqxLongOps.h)
 *
 * First of all it writes "<vmdir>/norvane-tqx.record" (JSON, 0600): argv,
 * cwd, pid, ppid, sid, uid, euid, the descriptors open at entry, env,
 * secretLength (-1: the secret did not come whole) and keyCacheEntries.
 * SIGTERM and SIGINT end it too.  However it ends, the socket directory and
 * its run-directory link are removed.
 *
 * Sockets in the socket directory: "tqx-zestro-fd" (the transport),
 * "tqx-vmdb-fd" (the VM's tree), "tqx-live-fd" (answers the pid and
 * closes: the VM process lives) and "testAutomation-fd" (automation
 * messages, tqxAutomation.h).
 */
#ifndef NORVANE_TQX_NORVANETQX_H
#define NORVANE_TQX_NORVANETQX_H

#define NORVANE_TQX_SETTINGS_FILE "norvane-tqx.settings"
#define NORVANE_TQX_LOG_FILE "norvane-tqx.log"
#define NORVANE_TQX_RECORD_FILE "norvane-tqx.record"
#define NORVANE_TQX_IDLE_EXIT_DEFAULT_MS 600000
#define NORVANE_TQX_LIFETIME_DEFAULT_MS 3600000

#endif
