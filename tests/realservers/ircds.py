"""Real IRC servers on loopback for the real-server tests: ngircd, ircd-hybrid
and InspIRCd, each with TLS under a test CA and the flood and penalty settings
its Debian package ships, plus a tiny DNS responder.

Everything here expects to run inside the private network and mount namespace
that run-realservers.sh sets up: the servers listen on 127.0.0.1 only, the DNS
responder takes 127.0.0.1:53 and /etc/resolv.conf points there.

Only what a dozen local clients need differs from the shipped settings: the
per-address connection limits are raised, DNS look-ups are answered at once,
ident is not required, and a test may lower the ping frequency.
"""

import atexit
import os
import pwd
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time


class Dns(threading.Thread):
    """Answers PTR and A queries for a fixed map of loopback addresses to host
    names (forward-confirmed, as the servers check), NXDOMAIN for the rest, so
    that a client bound to 127.0.0.2 shows as admin.example.org."""

    def __init__(self, names):
        super().__init__(daemon=True)
        self.by_ip = dict(names)
        self.by_name = {n.lower(): ip for ip, n in names.items()}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))

    @staticmethod
    def _encode(labels):
        out = b""
        for label in labels.split("."):
            out += bytes([len(label)]) + label.encode()
        return out + b"\0"

    def answer(self, q):
        if len(q) < 12:
            return None
        i, labels = 12, []
        while i < len(q) and q[i] != 0:
            n = q[i]
            labels.append(q[i + 1:i + 1 + n].decode("ascii", "replace"))
            i += 1 + n
        i += 1
        if i + 4 > len(q):
            return None
        qtype = struct.unpack(">H", q[i:i + 2])[0]
        question = q[12:i + 4]
        name = ".".join(labels).lower()
        rcode, rdata, rtype = 3, None, qtype
        if name.endswith(".in-addr.arpa") and len(labels) == 6:
            ip = ".".join(reversed(labels[:4]))
            if ip in self.by_ip:
                rcode = 0
                if qtype == 12:
                    rdata = self._encode(self.by_ip[ip])
        elif name in self.by_name:
            rcode = 0
            if qtype == 1:
                rdata = socket.inet_aton(self.by_name[name])
        flags = 0x8000 | (q[2] & 0x79) << 8 | 0x0400 | 0x0080 | rcode
        head = q[:2] + struct.pack(">HHHHH", flags, 1, 1 if rdata else 0, 0, 0)
        out = head + question
        if rdata:
            out += struct.pack(">HHHIH", 0xC00C, rtype, 1, 60, len(rdata)) + rdata
        return out

    def run(self):
        while True:
            try:
                q, addr = self.sock.recvfrom(4096)
                a = self.answer(q)
                if a:
                    self.sock.sendto(a, addr)
            except OSError:
                return


def listening(port):
    out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True)
    return bool(out.stdout.strip())


class Server:
    """One server in its own directory. TLS on tls_port, plain IRC on
    plain_port; ping is the ping frequency in seconds (None: as shipped)."""

    kind = ""
    name = ""

    def __init__(self, work, pki, tls_port=6697, plain_port=6667, ping=None, max_seconds=600):
        self.dir = os.path.join(work, self.kind)
        if os.getuid() == 0:
            # The servers run as nobody, who may not be able to reach the build
            # tree (a checkout under /root, say): their files go to a directory
            # of their own under /tmp, which `work` links to while the test runs
            # (run-realservers.sh gives the namespace a /tmp of its own).
            real = tempfile.mkdtemp(prefix="bixbot-%s-" % self.kind)
            os.chmod(real, 0o755)
            atexit.register(shutil.rmtree, real, True)
            if os.path.islink(self.dir) or os.path.isfile(self.dir):
                os.unlink(self.dir)
            elif os.path.isdir(self.dir):
                shutil.rmtree(self.dir)
            os.symlink(real, self.dir)
            self.dir = real
        self.pki, self.tls_port, self.plain_port = pki, tls_port, plain_port
        self.ping, self.max_seconds = ping, max_seconds
        self.proc = None
        self.starts = 0
        os.makedirs(self.dir, exist_ok=True)
        for f in ("server-chain.pem", "server.key", "dhparams.pem"):
            shutil.copy(os.path.join(pki, f), os.path.join(self.dir, f))
        with open(os.path.join(self.dir, "motd"), "w") as f:
            f.write("bixbot real-server test\n")
        self.write_config()
        if os.getuid() == 0:
            # The servers refuse to run as root (ngircd drops to nobody itself).
            nobody = pwd.getpwnam("nobody")
            for root, dirs, files in os.walk(self.dir):
                for n in dirs + files + [""]:
                    os.chown(os.path.join(root, n), nobody.pw_uid, nobody.pw_gid)

    def path(self, name):
        return os.path.join(self.dir, name)

    def as_nobody(self, argv):
        if os.getuid() != 0:
            return argv
        return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + argv

    def start(self, timeout=30):
        self.starts += 1
        log = open(self.path("server-%d.log" % self.starts), "wb")
        argv = ["timeout", "--signal=TERM", "--kill-after=5", str(self.max_seconds)] + self.argv()
        self.proc = subprocess.Popen(argv, cwd=self.dir, stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=self.env())
        log.close()
        deadline = time.monotonic() + timeout
        while not (listening(self.tls_port) and listening(self.plain_port)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not come up; its log:\n%s" % (self.kind, self.log()))
            time.sleep(0.05)

    log_file = None  # the server's own log, when it keeps one apart from its output

    def log(self):
        out = ""
        for name in ("server-%d.log" % self.starts, self.log_file):
            if name and os.path.exists(self.path(name)):
                with open(self.path(name), "rb") as f:
                    out += f.read().decode("utf-8", "replace")[-3000:]
        return out

    def env(self):
        return dict(os.environ)

    def kill(self):
        """Kills the server at once (SIGKILL to the server, not to timeout)."""
        if self.proc is None:
            return
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                child = f.read().split()
        except OSError:
            child = []
        for pid in child:
            try:
                os.kill(int(pid), 9)
            except ProcessLookupError:
                pass
        self.proc.kill()
        self.proc.wait()
        self.proc = None
        while listening(self.tls_port) or listening(self.plain_port):
            time.sleep(0.05)

    def stop(self):
        if self.proc is None:
            return
        self.proc.terminate()  # timeout passes SIGTERM on to the server
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.kill()
        self.proc = None


class Ngircd(Server):
    kind = "ngircd"
    name = "irc.ngircd.test"

    def write_config(self):
        ping = self.ping or 120
        lines = ["[Global]"]
        if os.getuid() != 0:
            lines += ["  ServerUID = %d" % os.getuid(), "  ServerGID = %d" % os.getgid()]
        lines += [
            "  Name = " + self.name,
            "  Info = bixbot real-server test",
            "  Listen = 127.0.0.1",
            "  Ports = %d" % self.plain_port,
            "  MotdFile = " + self.path("motd"),
            "  PidFile = " + self.path("ngircd.pid"),
            "[Limits]",
            # As shipped, but for MaxConnectionsIP (10) and the ping times.
            "  MaxConnections = 500",
            "  MaxConnectionsIP = 0",
            "  MaxJoins = 10",
            "  PingTimeout = %d" % ping,
            "  PongTimeout = %d" % (min(20, ping)),
            "[Options]",
            "  DNS = yes",
            "  Ident = no",
            "  PAM = no",
            "[SSL]",
            "  CertFile = " + self.path("server-chain.pem"),
            "  KeyFile = " + self.path("server.key"),
            "  DHFile = " + self.path("dhparams.pem"),
            "  CipherList = SECURE128:-VERS-SSL3.0",
            "  Ports = %d" % self.tls_port,
        ]
        with open(self.path("ngircd.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def argv(self):
        return ["/usr/sbin/ngircd", "-n", "-f", self.path("ngircd.conf")]


class Hybrid(Server):
    kind = "hybrid"
    name = "irc.hybrid.test"
    log_file = "ircd.log"

    def __init__(self, work, pki, root, **kw):
        self.root = root
        super().__init__(work, pki, **kw)

    def write_config(self):
        ping = self.ping or 90
        # The module tree must be at the path built into the program: the
        # mount namespace shows the unpacked package there
        # (run-realservers.sh).
        modules = "/usr/lib/ircd-hybrid/modules"
        conf = """
serverinfo {
  name = "%(name)s";
  description = "bixbot real-server test";
  network_name = "bixtest";
  network_description = "bixbot real-server test";
  hub = no;
  default_max_clients = 512;
  max_nick_length = 15;
  max_topic_length = 300;
  rsa_private_key_file = "%(dir)s/server.key";
  tls_certificate_file = "%(dir)s/server-chain.pem";
  tls_dh_param_file = "%(dir)s/dhparams.pem";
};
admin { name = "bixbot"; description = "test"; email = "<root@localhost>"; };
/* The shipped "users" class, with the per-address limits raised. */
class {
  name = "users";
  ping_time = %(ping)d seconds;
  number_per_ip_local = 50;
  number_per_ip_global = 50;
  max_number = 100;
  cidr_bitlen_ipv4 = 24;
  cidr_bitlen_ipv6 = 120;
  number_per_cidr = 100;  /* every client of the tests is in 127.0.0.0/24 */
  sendq = 100 kbytes;
  recvq = 2560 bytes;
};
listen { host = "127.0.0.1"; port = %(plain)d; };
listen { flags = tls; host = "127.0.0.1"; port = %(tls)d; };
auth { user = "*@*"; class = "users"; };
channel {
  disable_fake_channels = yes;
  max_channels = 25;
  default_join_flood_count = 18;
  default_join_flood_time = 6 seconds;
};
general {
  invisible_on_connect = yes;
  disable_auth = yes;
  default_floodcount = 10;
  default_floodtime = 1 second;
  anti_nick_flood = yes;
  max_nick_changes = 5;
  max_nick_time = 20 seconds;
  pace_wait_simple = 1 second;
  pace_wait = 10 seconds;
  ping_cookie = no;
  no_oper_flood = yes;
  max_targets = 4;
  throttle_count = 1;
  throttle_time = 2 seconds;
};
modules { path = "%(modules)s"; path = "%(modules)s/autoload"; };
log { use_logging = yes; };
""" % dict(name=self.name, dir=self.dir, ping=ping, plain=self.plain_port, tls=self.tls_port,
           modules=modules)
        with open(self.path("ircd.conf"), "w") as f:
            f.write(conf)

    def env(self):
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = os.path.join(self.root, "usr/lib/x86_64-linux-gnu")
        return env

    def argv(self):
        p = self.path
        return self.as_nobody([
            os.path.join(self.root, "usr/sbin/ircd-hybrid"), "-foreground",
            "-configfile", p("ircd.conf"), "-klinefile", p("kline.db"), "-dlinefile", p("dline.db"),
            "-xlinefile", p("xline.db"), "-resvfile", p("resv.db"), "-logfile", p("ircd.log"),
            "-pidfile", p("ircd.pid")])


class Inspircd(Server):
    kind = "inspircd"
    name = "irc.inspircd.test"
    log_file = "ircd.log"

    def write_config(self):
        ping = self.ping or 120
        conf = """
<server name="%(name)s" description="bixbot real-server test" network="bixtest">
<admin name="bixbot" nick="admin" email="root@localhost">
<path configdir="%(dir)s" datadir="%(dir)s" logdir="%(dir)s">
<module name="ssl_gnutls">
<sslprofile name="main" provider="gnutls" certfile="%(dir)s/server-chain.pem"
            keyfile="%(dir)s/server.key" dhfile="%(dir)s/dhparams.pem">
<bind address="127.0.0.1" port="%(plain)d" type="clients">
<bind address="127.0.0.1" port="%(tls)d" type="clients" sslprofile="main">
# The shipped connect class, with localmax and globalmax raised.
<connect allow="*" timeout="60" threshold="10" pingfreq="%(ping)d" hardsendq="262144"
         softsendq="8192" recvq="8192" localmax="50" globalmax="50">
<files motd="%(dir)s/motd">
<channels users="20" opers="60">
<dns server="127.0.0.1" timeout="5">
<pid file="%(dir)s/inspircd.pid">
<options prefixquit="Quit: " syntaxhints="no" announcets="yes" hostintopic="yes"
         pingwarning="15" splitwhois="no" exemptchanops="">
<security hideserver="" userstats="Pu" customversion="" flatlinks="no" hidesplits="no"
          hideulines="no" hidebans="no" maxtargets="20">
<performance quietbursts="yes" softlimit="1024" somaxconn="128" netbuffersize="10240">
<log method="file" type="* -USERINPUT -USEROUTPUT" level="default" target="%(dir)s/ircd.log">
""" % dict(name=self.name, dir=self.dir, ping=ping, plain=self.plain_port, tls=self.tls_port)
        with open(self.path("inspircd.conf"), "w") as f:
            f.write(conf)

    def argv(self):
        return self.as_nobody(["/usr/sbin/inspircd", "--nofork", "--config", self.path("inspircd.conf")])


def make(kind, work, pki, hybrid_root=None, **kw):
    if kind == "ngircd":
        return Ngircd(work, pki, **kw)
    if kind == "hybrid":
        return Hybrid(work, pki, hybrid_root, **kw)
    if kind == "inspircd":
        return Inspircd(work, pki, **kw)
    raise ValueError("unknown server " + kind)
