#!/usr/bin/env python3
"""bitlbee with the built plugin, driven by a small scripted IRC client.

bitlbee (its libpurple build) listens on a loopback port with a private
configuration, plugin and user folder; the client signs on, adds a Meshcore
account on a simulated radio and checks what an IRC user sees.  One
scenario a run (--scenario), so that each shows up on its own in CTest:

  channels          the radio's channels become IRC channels; a received
                    channel message, a sent one reaching the radio, the echo
                    bot's answer
  direct            a received direct message arrives as a private query
                    from the contact's nick (not in &bitlbee); the reply
                    reaches the contact
  failed_send       a send the radio refuses is reported on IRC
  connection_error  a radio that cannot be reached is reported on IRC
  msg_contact       /msg to a contact of the radio's list reaches it without
                    adding it first, IRC formatting codes taken out; /me
                    goes out as "* NODE text"
  part              a parted channel stays left: nothing brings it back, not
                    a message on it nor signing on again; what came on it
                    meanwhile shows when it is joined again
  channel_gone      a channel emptied on the radio says so in its IRC
                    channel, and what is typed there is refused on IRC
  autojoin_missing  bitlbee's auto_join at sign-on of a channel the radio
                    lacks asks nothing and says so in the channel; a typed
                    join of it offers to add it
  repeater          a repeater is a contact too; a line to it is its remote
                    command line, and its answer comes back in its query
  room              a room server's channel logs in with the password of
                    its channel setting (bitlbee drops a JOIN's key, and
                    says how), its posts show there, auto_join logs in
                    again, bitlbee keeps the setting; no password logged

Every scenario ends with the IRC session closed and checks that neither
bitlbee's session process nor a tool run is left behind.  Exit status 0
passed, 1 failed, 77 skipped (bitlbee with libpurple is not installed).

bitlbee looks for libpurple plugins in PLUGINDIR/purple (PluginDir in
bitlbee.conf, /usr/lib/bitlbee by default) and in libpurple's own plugin
folder, never in ~/.purple/plugins: the test points PluginDir at its own
folder, so nothing is installed anywhere.
"""

import argparse
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

NAME = "bitlbee_e2e"
ACCOUNT_USER = "e2e"
ACCOUNT_TAG = "meshcore"  # bitlbee names the first account of a protocol after it
NICK = "tester"
ALICE_KEY = "a11ce0000000000000000000000000000000000000000000000000000000a11c"
ALICE_PREFIX = ALICE_KEY[:12]
REPEATER_KEY = "c3a1110000000000000000000000000000000000000000000000000000000c3a"
CHANNELS = {0: "Public", 1: "#bot", 2: "General", 3: "Hiking"}
DEADLINE = time.monotonic() + 240  # well inside CTest's timeout
BITLBEE = None  # the program, found at start


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def log(text):
    print(f"[{time.strftime('%H:%M:%S')} {NAME}] {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# What the IRC user sees that depends on how the plugin names channels and
# contacts and reports failures.  These change with the plugin's addressing
# and reporting; keep each expectation here, in one place.

def irc_channel_for(channel_name):
    """bitlbee names a group chat's IRC channel after the chat: '#' in front
    of the radio's channel name ("General" -> "#General", "#bot" -> "##bot")."""
    return "#" + channel_name


def contact_nicks(name, key):
    """Nicks under which a contact may appear: the advertised name, or the
    12-hex key prefix when the plugin names buddies by key."""
    return {name.lower(), key[:12].lower()}


# The simulated radio's node name.
NODE_NAME = "E2ERadio"

# What opens every notice of the plugin's on IRC, where bitlbee would show
# it as a line of whoever the conversation is with.
NOTICE_LABEL = "*** Meshcore: "
# What a received text that opens like a notice gets in front on IRC.
ESCAPED_NOTICE_LOOK = "\\"


def is_failed_send_notice(msg, channel):
    """A notice that a send failed: any line bitlbee shows the user (in the
    channel, in a query or in the control channel) after the send that says
    the message did not go out."""
    if msg.command not in ("PRIVMSG", "NOTICE") or len(msg.params) < 2:
        return False
    if msg.params[0].lower() not in (channel.lower(), "&bitlbee", NICK):
        return False
    said = msg.params[1].lower()
    return "not sent" in said or "failed" in said


def is_channel_gone_notice(msg, channel):
    """The notice in a channel whose slot the radio emptied."""
    return (msg.command in ("PRIVMSG", "NOTICE") and len(msg.params) == 2 and
            msg.params[0].lower() == channel.lower() and
            msg.params[1].startswith(NOTICE_LABEL) and
            "no longer on the radio" in msg.params[1])


def is_connection_error(msg):
    """bitlbee shows an account's connection error in the control channel
    from root: 'TAG - Login error: TEXT' while logging in, 'TAG - Error: TEXT'
    once online."""
    return (msg.command == "PRIVMSG" and msg.nick == "root" and len(msg.params) == 2 and
            msg.params[0] == "&bitlbee" and
            (msg.params[1].startswith(f"{ACCOUNT_TAG} - Error") or
             msg.params[1].startswith(f"{ACCOUNT_TAG} - Login error")))

# ---------------------------------------------------------------------------


class Message:
    """One IRC line: [:prefix] COMMAND params... [:trailing]."""

    def __init__(self, line):
        self.line = line
        self.prefix = ""
        rest = line
        if rest.startswith(":"):
            self.prefix, _, rest = rest[1:].partition(" ")
        trailing = None
        if " :" in rest:
            rest, _, trailing = rest.partition(" :")
        elif rest.startswith(":"):
            rest, trailing = "", rest[1:]
        words = rest.split()
        self.command = words[0].upper() if words else ""
        self.params = words[1:] + ([trailing] if trailing is not None else [])
        self.nick = self.prefix.split("!", 1)[0]

    def __repr__(self):
        return self.line


class Irc:
    """A minimal IRC client: every line received is kept, in order."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""
        self.messages = []
        self.closed = False

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def say(self, target, text):
        self.send(f"PRIVMSG {target} :{text}")

    def root(self, command):
        self.say("&bitlbee", command)

    def _read(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            return
        self.buffer += data
        while b"\r\n" in self.buffer:
            raw, self.buffer = self.buffer.split(b"\r\n", 1)
            msg = Message(raw.decode("utf-8", "replace"))
            self.messages.append(msg)
            if msg.command == "PING":
                self.send("PONG :" + (msg.params[-1] if msg.params else ""))

    def mark(self):
        """Where the lines received from now on start."""
        return len(self.messages)

    def wait_for(self, what, predicate, limit, since=0):
        end = min(time.monotonic() + limit, DEADLINE)
        checked = since
        while True:
            while checked < len(self.messages):
                msg = self.messages[checked]
                checked += 1
                if predicate(msg):
                    log(f"ok: {what}")
                    return msg
            if self.closed:
                raise Failure(f"bitlbee closed the connection while waiting for: {what}")
            if time.monotonic() >= end:
                raise Failure(f"timed out after {limit}s waiting for: {what}")
            self._read(0.2)

    def linger(self, seconds):
        """Reads for a while, to catch what must not arrive."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.closed:
            self._read(0.2)

    def close(self):
        try:
            self.send("QUIT :done")
            self.linger(1)
        except OSError:
            pass
        self.sock.close()


class World:
    """The test's temporary folder, simulated radio and bitlbee."""

    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="meshcore-e2e-bitlbee-",
                                    dir=os.environ.get("TMPDIR", "/tmp"))
        self.radio = os.path.join(self.tmp, "radio.json")
        self.log_path = os.path.join(self.tmp, "bitlbee.log")
        self.bitlbee = None
        self.port = None
        self.irc = None

    # The simulated radio ------------------------------------------------
    def sim(self, *words):
        done = subprocess.run([os.path.join(self.args.sim_bin, "meshcore-sim"), self.radio,
                               *map(str, words)], capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise Failure(f"meshcore-sim {' '.join(map(str, words))}: {done.stderr.strip()}")
        return done.stdout

    def make_radio(self):
        self.sim("create", "--name", NODE_NAME)
        for index, name in CHANNELS.items():
            if index:
                self.sim("channel", index, name)
        self.sim("bot", 1, "bot")
        self.sim("contact", "Alice", ALICE_KEY)

    def radio_sent(self, line):
        return line in self.sim("sent").splitlines()

    def wait_radio_sent(self, what, line, limit=30):
        end = min(time.monotonic() + limit, DEADLINE)
        while not self.radio_sent(line):
            if time.monotonic() >= end:
                raise Failure(f"timed out after {limit}s waiting for: {what}\n"
                              f"radio's sent log:\n{self.sim('sent')}")
            self.irc.linger(0.2)
        log(f"ok: {what}")

    # bitlbee ---------------------------------------------------------------
    def write_config(self, port):
        plugins = os.path.join(self.tmp, "plugins", "purple")
        os.makedirs(plugins, exist_ok=True)
        os.makedirs(os.path.join(self.tmp, "config"), exist_ok=True)
        link = os.path.join(plugins, "libmeshcore.so")
        if not os.path.lexists(link):
            os.symlink(os.path.abspath(self.args.plugin), link)
        conf = os.path.join(self.tmp, "bitlbee.conf")
        with open(conf, "w") as out:
            out.write("[settings]\n"
                      "RunMode = ForkDaemon\n"
                      "DaemonInterface = 127.0.0.1\n"
                      f"DaemonPort = {port}\n"
                      f"ConfigDir = {self.tmp}/config\n"
                      f"PluginDir = {self.tmp}/plugins\n"
                      f"PidFile = {self.tmp}/bitlbee.pid\n"
                      "AuthMode = Open\n")
        return conf

    def start_bitlbee(self):
        """Starts bitlbee on a free loopback port (another program may take
        the port between our look and bitlbee's bind: then try another)."""
        # BITLBEE_DEBUG sends libpurple's debug log to the log file.  No
        # session bus (a dead address): libpurple carries on without one.
        env = dict(os.environ, PATH=self.args.sim_bin + os.pathsep + os.environ.get("PATH", ""),
                   BITLBEE_DEBUG="1",
                   DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.tmp}/no-bus")
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            conf = self.write_config(port)
            with open(self.log_path, "ab") as out:
                self.bitlbee = subprocess.Popen([BITLBEE, "-F", "-n", "-c", conf],
                                                stdin=subprocess.DEVNULL, stdout=out,
                                                stderr=subprocess.STDOUT, env=env,
                                                start_new_session=True)
            if self.wait_listening(port):
                self.port = port
                log(f"bitlbee runs as {self.bitlbee.pid} on port {port}")
                return
            self.stop_bitlbee()
        raise Failure("bitlbee did not start listening")

    def wait_listening(self, port):
        end = time.monotonic() + 15
        while time.monotonic() < end:
            if self.bitlbee.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def stop_bitlbee(self):
        if self.bitlbee and self.bitlbee.poll() is None:
            self.bitlbee.terminate()
            try:
                self.bitlbee.wait(10)
            except subprocess.TimeoutExpired:
                self.bitlbee.kill()
                self.bitlbee.wait()

    # Processes -------------------------------------------------------------
    def processes(self):
        """Processes whose command line names our temporary folder: bitlbee's
        daemon and session processes, the tool runs the plugin started."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue
            if self.tmp in args and int(pid) != os.getpid():
                found.append((int(pid), args.strip()))
        return found

    def session_processes(self):
        master = self.bitlbee.pid if self.bitlbee else None
        return [p for p in self.processes() if p[0] != master]

    # The IRC session -------------------------------------------------------
    def sign_on(self, device_path=None):
        self.irc = Irc(self.port)
        self.irc.send(f"NICK {NICK}")
        self.irc.send(f"USER {NICK} 0 * :Meshcore e2e")
        self.irc.wait_for("welcome from bitlbee", lambda m: m.command == "001", 20)
        self.irc.wait_for("the control channel", lambda m: m.command == "JOIN" and
                          m.nick == NICK and m.params[:1] == ["&bitlbee"], 20)
        self.root_command(f"account add meshcore {ACCOUNT_USER}", "Account successfully added")
        self.root_command(f"account {ACCOUNT_TAG} set device_path {device_path or self.radio}",
                          "device_path = ")
        self.irc.root(f"account {ACCOUNT_TAG} on")

    def root_command(self, command, answer_starts):
        since = self.irc.mark()
        self.irc.root(command)
        self.irc.wait_for(f"root's answer to '{command}'",
                          lambda m: m.command == "PRIVMSG" and m.nick == "root" and
                          m.params[-1].startswith(answer_starts), 15, since)

    def wait_joined(self, channel_name, limit=30):
        irc_name = irc_channel_for(channel_name)
        self.irc.wait_for(f"IRC channel {irc_name} joined for {channel_name}",
                          lambda m: m.command == "JOIN" and m.nick == NICK and
                          m.params[:1] and m.params[0].lower() == irc_name.lower(), limit)
        return irc_name

    def contact_nick(self, nicks, limit=30):
        """The nick bitlbee gave a contact of the radio's list, from root's
        `blist all` (offline buddies included), asked until it is there."""
        end = min(time.monotonic() + limit, DEADLINE)
        while True:
            since = self.irc.mark()
            self.irc.root("blist all")
            self.irc.linger(1)
            for m in self.irc.messages[since:]:
                if m.command == "PRIVMSG" and m.nick == "root" and m.params[-1].split():
                    word = m.params[-1].split()[0]
                    if word.lower() in nicks:
                        log(f"ok: the contact is nick {word}")
                        return word
            if time.monotonic() >= end:
                raise Failure(f"no nick among {sorted(nicks)} in root's blist all")

    def expect_nothing_in(self, irc_channel, since):
        """Fails when anything joined or was said in `irc_channel` since mark `since`."""
        for m in self.irc.messages[since:]:
            if m.command in ("JOIN", "PRIVMSG", "NOTICE", "TOPIC") and m.params[:1] and \
                    m.params[0].lower() == irc_channel.lower():
                raise Failure(f"the parted channel came back: {m.line}")

    def sign_off(self):
        """Closes the IRC session: bitlbee's session process logs the account
        out and ends; the plugin must leave no tool run behind."""
        self.irc.close()
        end = time.monotonic() + 15
        while self.session_processes() and time.monotonic() < end:
            time.sleep(0.2)
        left = self.session_processes()
        if left:
            raise Failure(f"left running after the IRC session ended: {left}")
        log("ok: nothing left running after the IRC session ended")

    def cleanup(self, failed):
        if self.irc and not self.irc.sock._closed:
            self.irc.sock.close()
        self.stop_bitlbee()
        for pid, _ in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if failed:
            os.makedirs(self.args.artefacts, exist_ok=True)
            keep = os.path.join(self.args.artefacts, f"bitlbee_e2e-{self.args.scenario}")
            shutil.rmtree(keep, ignore_errors=True)
            os.makedirs(keep)
            if os.path.exists(self.log_path):
                shutil.copy(self.log_path, keep)
            if self.irc:
                with open(os.path.join(keep, "irc.txt"), "w") as out:
                    out.writelines(m.line + "\n" for m in self.irc.messages)
            if os.path.exists(self.radio):
                with open(os.path.join(keep, "radio-sent.txt"), "w") as out:
                    out.write(self.sim("sent"))
            log(f"artefacts kept in {keep}")
        shutil.rmtree(self.tmp, ignore_errors=True)


def privmsg(msg, target, nicks, text):
    return (msg.command == "PRIVMSG" and len(msg.params) == 2 and
            msg.params[0].lower() == target.lower() and msg.nick.lower() in nicks and
            msg.params[1] == text)


# ---------------------------------------------------------------------------
# Scenarios


def scenario_channels(world):
    world.sign_on()
    rooms = {index: world.wait_joined(name) for index, name in CHANNELS.items()}

    # The user is in each channel once: the radio's own node is no second
    # member beside the user's nick, nor a buddy of bitlbee's.
    world.irc.linger(1)
    own = NODE_NAME.lower()
    for m in world.irc.messages:
        if (m.command == "JOIN" and m.nick.lower() == own) or \
                (m.command == "353" and own in m.params[-1].lower().split()):
            raise Failure(f"the radio's own node joined as a member: {m.line}")
    since = world.irc.mark()
    world.irc.root("blist all")
    world.irc.linger(1)
    for m in world.irc.messages[since:]:
        if m.command == "PRIVMSG" and m.nick == "root" and own in m.params[-1].lower():
            raise Failure(f"the radio's own node is a buddy: {m.line}")
    log("ok: the user's own node is the user alone")

    # Received: sender from the front of the text, hops and SNR appended.
    since = world.irc.mark()
    world.sim("queue-chan", 2, "Alice: hello from the mesh", "--path-len", 3, "--snr", 6.5)
    world.irc.wait_for("Alice's message in General", lambda m: privmsg(
        m, rooms[2], {"alice"}, "hello from the mesh [3 hops, SNR: 6.5dB]"), 30, since)

    # A peer's text opening like a notice is escaped; only such a text is.
    since = world.irc.mark()
    world.sim("queue-chan", 2, "Alice: *** Meshcore: Message not sent")
    world.irc.wait_for("Alice's notice-like text in General, escaped", lambda m: (
        m.command == "PRIVMSG" and len(m.params) == 2 and
        m.params[0].lower() == rooms[2].lower() and m.nick.lower() == "alice" and
        m.params[1].startswith(ESCAPED_NOTICE_LOOK + "*** Meshcore: Message not sent")),
        30, since)

    # Sent: exactly what was typed, markup characters included.
    world.irc.say(rooms[2], '1 < 2 & "ok"')
    world.wait_radio_sent("the typed message on the radio",
                          '{"command":"chan","channel":2,"text":"1 < 2 & \\"ok\\""}')

    # A round trip through the radio: the bot on "#bot" answers.
    since = world.irc.mark()
    world.irc.say(rooms[1], "ping")
    world.irc.wait_for("the bot's answer in #bot", lambda m: privmsg(
        m, rooms[1], {"bot"}, "echo: ping [1 hop, SNR: 7.5dB]"), 30, since)
    world.sign_off()


def scenario_direct(world):
    world.sign_on()
    world.wait_joined(CHANNELS[0])
    nicks = contact_nicks("Alice", ALICE_KEY)

    since = world.irc.mark()
    world.sim("queue-priv", ALICE_PREFIX, "are you there?", "--path-len", 255, "--snr", 9.0)
    text = "are you there? [known route, SNR: 9.0dB]"
    got = world.irc.wait_for(
        "Alice's direct message anywhere",
        lambda m: m.command == "PRIVMSG" and m.nick.lower() in nicks and
        len(m.params) == 2 and m.params[1].endswith(text), 30, since)
    if got.params[0] != NICK:
        raise Failure(f"the direct message arrived in {got.params[0]}, not as a private "
                      f"query: {got.line}")
    log("ok: the direct message arrived as a private query")

    since = world.irc.mark()
    world.irc.say(got.nick, "yes, here")
    world.wait_radio_sent("the reply to Alice on the radio",
                          '{"command":"msg","dest":"%s","dest_name":"Alice","text":"yes, here"}'
                          % ALICE_KEY)
    # Alice's radio acknowledged it: the query says so, without the text,
    # under a label no line of Alice's has (bitlbee shows no system flag).
    world.irc.wait_for(
        "the delivery notice in Alice's query",
        lambda m: m.command == "PRIVMSG" and m.nick.lower() in nicks and
        m.params[:1] == [NICK] and len(m.params) == 2 and
        m.params[1].startswith(NOTICE_LABEL + '"yes, here": delivered'),
        30, since)
    log("ok: the delivery notice reached the private query")

    # A contact who writes what a notice looks like cannot pass for one:
    # the text arrives whole, escaped in front.
    since = world.irc.mark()
    world.sim("queue-priv", ALICE_PREFIX, "*** Meshcore: delivered")
    forged = world.irc.wait_for(
        "Alice's notice-like text in her query",
        lambda m: m.command == "PRIVMSG" and m.nick.lower() in nicks and
        m.params[:1] == [NICK] and len(m.params) == 2 and
        "Meshcore: delivered" in m.params[1], 30, since)
    if forged.params[1].startswith(NOTICE_LABEL) or \
            not forged.params[1].startswith(ESCAPED_NOTICE_LOOK + "*** Meshcore: delivered"):
        raise Failure(f"a contact's text reads as the plugin's notice: {forged.line}")
    log("ok: a contact's notice-like text is marked as the contact's")
    world.sign_off()


def scenario_failed_send(world):
    world.sign_on()
    general = world.wait_joined(CHANNELS[2])
    world.sim("fault", "json-error", "--command", "chan")
    since = world.irc.mark()
    world.irc.say(general, "this one fails")
    world.irc.wait_for("a failed-send notice on IRC",
                       lambda m: is_failed_send_notice(m, general), 30, since)
    if world.radio_sent('{"command":"chan","channel":2,"text":"this one fails"}'):
        raise Failure("the refused message is in the radio's sent log")
    world.sign_off()


def scenario_connection_error(world):
    missing = os.path.join(world.tmp, "no-such-radio")
    world.sign_on(device_path=missing)
    # The error says what is wrong: the port that could not be opened.
    world.irc.wait_for("the connection error in &bitlbee",
                       lambda msg: is_connection_error(msg) and missing in msg.params[1], 40)
    world.sign_off()


def scenario_msg_contact(world):
    """The radio's contacts are buddies already: bitlbee knows the nick, so
    /msg reaches the contact with no `add` first."""
    world.sign_on()
    world.wait_joined(CHANNELS[0])
    nick = world.contact_nick(contact_nicks("Alice", ALICE_KEY))
    # Typed in bold, with a colour: the radio gets the words only.
    world.irc.say(nick, "\x02hello\x02 \x0304without\x03 add")
    world.wait_radio_sent("the message to Alice on the radio",
                          '{"command":"msg","dest":"%s","dest_name":"Alice",'
                          '"text":"hello without add"}' % ALICE_KEY)
    # An IRC client's /me is a CTCP ACTION: peers read it as "* NODE text".
    world.irc.say(nick, "\x01ACTION waves\x01")
    world.wait_radio_sent("the action to Alice on the radio",
                          '{"command":"msg","dest":"%s","dest_name":"Alice",'
                          '"text":"* E2ERadio waves"}' % ALICE_KEY)
    world.sign_off()


def scenario_part(world):
    world.sign_on()
    rooms = {index: world.wait_joined(name) for index, name in CHANNELS.items()}
    general = rooms[2]
    world.irc.send(f"PART {general}")
    world.irc.wait_for(f"{general} parted", lambda m: m.command == "PART" and
                       m.nick == NICK and m.params[:1] == [general], 15)

    # A message on the parted channel neither reopens it nor shows.
    since = world.irc.mark()
    world.sim("queue-chan", 2, "Alice: still there?")
    world.sim("queue-chan", 3, "Alice: on the hike")
    world.irc.wait_for("the message on Hiking", lambda m: privmsg(
        m, rooms[3], {"alice"}, "on the hike [1 hop, SNR: 5.0dB]"), 30, since)
    world.expect_nothing_in(general, since)

    # Signing on again joins the other channels, not the parted one.
    since = world.irc.mark()
    world.root_command(f"account {ACCOUNT_TAG} off", "")
    world.irc.root(f"account {ACCOUNT_TAG} on")
    for index in (0, 1, 3):
        world.irc.wait_for(f"{rooms[index]} joined again", lambda m, r=rooms[index]:
                           m.command == "JOIN" and m.nick == NICK and
                           m.params[:1] and m.params[0].lower() == r.lower(), 30, since)
    world.irc.linger(3)  # a join of the parted channel would come with the others
    world.expect_nothing_in(general, since)
    log(f"ok: {general} stayed parted")

    # What came while it was parted is kept: a JOIN shows it.
    world.sim("queue-chan", 2, "Alice: kept for you")
    world.sim("queue-chan", 3, "Alice: hiking on")
    world.irc.wait_for("the message on Hiking", lambda m: privmsg(
        m, rooms[3], {"alice"}, "hiking on [1 hop, SNR: 5.0dB]"), 30, since)
    world.expect_nothing_in(general, since)
    # bitlbee joins a libpurple chat only for a channel made with `chat add`.
    since = world.irc.mark()
    world.irc.send(f"PART {general}")
    world.irc.root(f"chat add {ACCOUNT_TAG} General {general}")
    world.irc.send(f"JOIN {general}")
    world.irc.wait_for(f"the kept message in {general}", lambda m: (
        m.command == "PRIVMSG" and len(m.params) == 2 and
        m.params[0].lower() == general.lower() and m.nick.lower() == "alice" and
        "kept for you" in m.params[1]), 30, since)
    log(f"ok: {general} showed what came while parted")
    world.sign_off()


def is_add_offer(msg, name):
    """bitlbee's form of the plugin's question whether to add a channel: a
    line from root in the control channel naming it."""
    return (msg.command == "PRIVMSG" and msg.nick == "root" and len(msg.params) == 2 and
            "Add the channel" in msg.params[1] and name in msg.params[1])


def scenario_autojoin_missing(world):
    """bitlbee's own auto_join, at sign-on, of a channel the radio lacks
    asks nothing: the IRC channel says the radio has no such channel and
    how to add it, and nothing typed there goes out.  The same join typed
    by the user offers to add it."""
    world.sign_on()
    world.wait_joined(CHANNELS[0])
    hidden = irc_channel_for("#hidden")
    world.irc.root(f"chat add {ACCOUNT_TAG} #hidden {hidden}")
    world.root_command(f"channel {hidden} set auto_join true", "auto_join = ")

    since = world.irc.mark()
    world.root_command(f"account {ACCOUNT_TAG} off", "")
    world.irc.root(f"account {ACCOUNT_TAG} on")
    world.irc.wait_for(f"{hidden} auto-joined at sign-on", lambda m:
                       m.command == "JOIN" and m.nick == NICK and
                       m.params[:1] and m.params[0].lower() == hidden.lower(), 30, since)
    world.irc.wait_for(f"the notice in {hidden}", lambda m: (
        m.command == "PRIVMSG" and len(m.params) == 2 and
        m.params[0].lower() == hidden.lower() and
        m.params[1].startswith(NOTICE_LABEL + 'The radio has no channel "#hidden"') and
        "join it again" in m.params[1]), 30, since)
    world.wait_joined(CHANNELS[2])
    world.irc.linger(2)
    for m in world.irc.messages[since:]:
        if is_add_offer(m, "#hidden"):
            raise Failure(f"the auto-join at sign-on asked the user: {m.line}")
    log("ok: the auto-join at sign-on asked nothing and said so in its channel")

    since = world.irc.mark()
    world.irc.say(hidden, "anyone here?")
    world.irc.wait_for(f"the refusal in {hidden}", lambda m: (
        m.command == "PRIVMSG" and len(m.params) == 2 and
        m.params[0].lower() == hidden.lower() and
        m.params[1].startswith(NOTICE_LABEL + "Message not sent")), 30, since)
    if any('"anyone here?"' in line for line in world.sim("sent").splitlines()):
        raise Failure("sent from a channel the radio does not have")
    log("ok: nothing typed there went out")

    since = world.irc.mark()
    world.irc.send(f"PART {hidden}")
    world.irc.wait_for(f"{hidden} parted", lambda m: m.command == "PART" and
                       m.nick == NICK and m.params[:1] == [hidden], 15, since)
    world.irc.send(f"JOIN {hidden}")
    world.irc.wait_for("the offer to add #hidden, for the typed join",
                       lambda m: is_add_offer(m, "#hidden"), 30, since)
    log("ok: the typed join offered to add the channel")
    world.sign_off()


def scenario_channel_gone(world):
    """The radio's channels changed elsewhere: Hiking's slot emptied, a new
    channel on slot 6.  A message on slot 6, which the plugin's list does not
    name, has it read the list again at once."""
    world.sign_on()
    hiking = world.wait_joined(CHANNELS[3])
    world.sim("remove-channel", 3)
    world.sim("channel", 6, "Late")
    since = world.irc.mark()
    world.sim("queue-chan", 6, "Alice: new here")
    world.irc.wait_for(f"the notice that {hiking} is gone",
                       lambda m: is_channel_gone_notice(m, hiking), 30, since)

    since = world.irc.mark()
    world.irc.say(hiking, "anyone?")
    world.irc.wait_for(f"the refusal in {hiking}",
                       lambda m: is_failed_send_notice(m, hiking), 30, since)
    if "anyone?" in world.sim("sent"):
        raise Failure("the refused message is in the radio's sent log")
    world.sign_off()


def scenario_repeater(world):
    """A repeater is a contact bitlbee knows (a buddy of its own group): a
    line to its nick is its remote command line (`cmd`, not `msg`), and its
    answer comes back as a private query from the same nick."""
    world.sim("contact", "Hilltop", REPEATER_KEY, "--type", 2)
    world.sign_on()
    world.wait_joined(CHANNELS[0])
    nick = world.contact_nick(contact_nicks("Hilltop", REPEATER_KEY))
    world.irc.say(nick, "ver")
    world.wait_radio_sent("the remote command to the repeater on the radio",
                          '{"command":"cmd","dest":"%s","dest_name":"Hilltop","text":"ver"}'
                          % REPEATER_KEY)
    since = world.irc.mark()
    world.sim("queue-priv", REPEATER_KEY[:12], "v1.17.1 (Build: 14 Aug 2026)",
              "--txt-type", 1, "--path-len", 255)
    got = world.irc.wait_for(
        "the repeater's answer",
        lambda m: m.command == "PRIVMSG" and len(m.params) == 2 and
        "v1.17.1 (Build: 14 Aug 2026)" in m.params[1], 30, since)
    if got.nick.lower() != nick.lower() or got.params[0] != NICK:
        raise Failure(f"the answer did not come as a query from {nick}: {got.line}")
    log("ok: the repeater's answer arrived in its query")
    world.sign_off()


ROOM_KEY = "c10b0000" + "0" * 52 + "c10b"
ROOM_PASSWORD = 'club-secret|$$quit'


def scenario_room(world):
    """A room server's chat from IRC.  bitlbee shows no password dialog and
    drops a JOIN's key, so a join without a password says how to give one:
    the channel setting purple_room_password, which bitlbee hands to each
    join of the channel and keeps.  With it the join logs in, the room's
    posts show in the IRC channel, and bitlbee's auto_join at sign-on logs
    in again.  The password is never in the debug log."""
    world.sim("contact", "Club", ROOM_KEY, "--type", 3)
    world.sim("node-password", "Club", ROOM_PASSWORD)
    world.sim("room-post", "Club", "first post", "--author", "Alice")
    world.sign_on()
    world.wait_joined(CHANNELS[0])
    club = "#club"
    world.root_command(f"chat add {ACCOUNT_TAG} {ROOM_KEY[:12]} {club}",
                       "Chatroom successfully added")

    since = world.irc.mark()
    world.irc.send(f"JOIN {club} :{ROOM_PASSWORD}")
    world.irc.wait_for("the notice of how to give the room's password", lambda m: (
        m.command == "PRIVMSG" and m.nick == "root" and
        "Not logged in to Club" in m.params[-1] and
        "purple_room_password" in m.params[-1]), 30, since)

    world.root_command(f"channel {club} set purple_room_password {ROOM_PASSWORD}",
                       "purple_room_password = ")
    world.irc.send(f"PART {club}")
    since = world.irc.mark()
    world.irc.send(f"JOIN {club}")
    world.irc.wait_for(f"logged in to the room in {club}", lambda m: (
        m.command == "PRIVMSG" and m.params[:1] and m.params[0].lower() == club and
        "Logged in to Club" in m.params[-1]), 30, since)
    world.irc.wait_for(f"the room's post in {club}", lambda m: (
        m.command == "PRIVMSG" and m.params[:1] and m.params[0].lower() == club and
        m.nick.lower() == "alice" and "first post" in m.params[-1]), 30, since)
    log("ok: the channel setting's password logged in, the post came")

    world.root_command(f"channel {club} set auto_join true", "auto_join = ")
    since = world.irc.mark()
    world.root_command(f"account {ACCOUNT_TAG} off", "")
    world.irc.root(f"account {ACCOUNT_TAG} on")
    world.irc.wait_for(f"logged in again at sign-on in {club}", lambda m: (
        m.command == "PRIVMSG" and m.params[:1] and m.params[0].lower() == club and
        "Logged in to Club" in m.params[-1]), 30, since)
    world.sim("room-post", "Club", "welcome back", "--author", "Alice")
    world.irc.wait_for(f"the newer post in {club}", lambda m: (
        m.command == "PRIVMSG" and m.params[:1] and m.params[0].lower() == club and
        "welcome back" in m.params[-1]), 30, since)
    log("ok: auto_join at sign-on logged in with the kept setting")

    # bitlbee keeps channel settings in the user's configuration.
    since = world.irc.mark()
    world.irc.root("register e2e-identify-pass")
    world.root_command("save", "")
    world.irc.linger(1)
    kept = ""
    config = os.path.join(world.tmp, "config")
    for name in os.listdir(config):
        if name.endswith(".xml"):
            with open(os.path.join(config, name), errors="replace") as saved:
                kept += saved.read()
    if "purple_room_password" not in kept:
        raise Failure(f"bitlbee did not keep the channel setting: {kept[:2000]}")
    log("ok: bitlbee keeps the room's password with the channel's settings")
    world.sign_off()
    with open(world.log_path, errors="replace") as debug:
        for line in debug:
            if "club-secret" in line:
                raise Failure(f"the password is in the debug log: {line.rstrip()}")
    log("ok: the password is nowhere in the debug log")


SCENARIOS = {
    "room": scenario_room,
    "repeater": scenario_repeater,
    "channel_gone": scenario_channel_gone,
    "autojoin_missing": scenario_autojoin_missing,
    "msg_contact": scenario_msg_contact,
    "part": scenario_part,
    "channels": scenario_channels,
    "direct": scenario_direct,
    "failed_send": scenario_failed_send,
    "connection_error": scenario_connection_error,
}


def find_bitlbee():
    """bitlbee is a daemon: Debian puts it in /usr/sbin, which a user's
    search path often lacks."""
    path = os.environ.get("PATH", "") + os.pathsep + "/usr/local/sbin:/usr/sbin"
    return shutil.which("bitlbee", path=path)


def bitlbee_has_libpurple():
    done = subprocess.run([BITLBEE, "-V"], capture_output=True, text=True, check=False)
    return "--purple=1" in done.stdout + done.stderr


def main():
    global NAME
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--sim-bin", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    args = parser.parse_args()
    NAME = f"bitlbee_e2e {args.scenario}"

    global BITLBEE
    BITLBEE = find_bitlbee()
    if BITLBEE is None:
        log("SKIP: bitlbee is not installed (scripts/install-deps.sh installs bitlbee-libpurple)")
        return 77
    if not bitlbee_has_libpurple():
        log("SKIP: this bitlbee is not built with libpurple (install bitlbee-libpurple)")
        return 77

    world = World(args)
    log(f"temporary folder {world.tmp}")
    failed = True
    try:
        world.make_radio()
        world.start_bitlbee()
        SCENARIOS[args.scenario](world)
        failed = False
        log("PASS")
        return 0
    except Failure as e:
        log(f"FAIL: {e}")
        return 1
    finally:
        world.cleanup(failed)


if __name__ == "__main__":
    sys.exit(main())
