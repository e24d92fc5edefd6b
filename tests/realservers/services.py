"""InspIRCd linked to Anope services on loopback, for the services-account
tests (accounts.py): the InspIRCd of ircds.py with the modules for
capabilities, accounts and SASL, a server port for the link, and TLS client
certificates asked for; Anope from Debian's own configuration files with only
what a test network needs changed (names, the link, the case mapping, no
mail, no registration delay, a short kill time).

Expects the private network and mount namespace of run-services.sh.
"""

import atexit
import os
import re
import shutil
import subprocess
import tempfile

import ircds

LINK_PORT = 17000
LINK_PASSWORD = "linkpw"
SERVICES = "services.test"


class InspircdWithServices(ircds.Inspircd):
    """account_tag False: no account-tag, so a client follows accounts by
    extended-join, account-notify and WHO."""

    def __init__(self, work, pki, account_tag=True, **kw):
        self.account_tag = account_tag
        super().__init__(work, pki, **kw)

    def write_config(self):
        super().write_config()
        extra = """
<module name="cap">
<module name="ircv3">
%(accounttag)s
<module name="sasl">
<module name="services_account">
<module name="svshold">
<module name="hidechans">
<module name="spanningtree">
<module name="sslinfo">
<bind address="127.0.0.1" port="%(link)d" type="servers">
<link name="%(services)s" ipaddr="127.0.0.1" port="%(link)d" sendpass="%(pw)s" recvpass="%(pw)s">
<uline server="%(services)s" silent="yes">
<sasl target="%(services)s" requiressl="no">
""" % dict(link=LINK_PORT, services=SERVICES, pw=LINK_PASSWORD,
           accounttag='<module name="ircv3_accounttag">' if self.account_tag else "")
        path = self.path("inspircd.conf")
        with open(path) as f:
            conf = f.read()
        # EXTERNAL needs the client's certificate, which the port must ask for.
        conf = conf.replace('dhfile="%s/dhparams.pem">' % self.dir,
                            'dhfile="%s/dhparams.pem" requestclientcert="yes">' % self.dir)
        conf = conf.replace('<connect allow="*"', '<connect allow="*" resolvehostnames="no"')
        with open(path, "w") as f:
            f.write(conf + extra)


class HybridWithServices(ircds.Hybrid):
    """ircd-hybrid with a link for services: it offers extended-join and
    account-notify, no account-tag and no SASL."""

    def write_config(self):
        super().write_config()
        extra = """
class { name = "server"; ping_time = 90 seconds; connectfreq = 5 minutes; max_number = 5;
        sendq = 2 megabytes; };
listen { host = "127.0.0.1"; port = %(link)d; };
connect { name = "%(services)s"; host = "127.0.0.1"; send_password = "%(pw)s";
          accept_password = "%(pw)s"; class = "server"; };
service { name = "%(services)s"; };
shared { name = "%(services)s"; type = all; };
""" % dict(link=LINK_PORT, services=SERVICES, pw=LINK_PASSWORD)
        path = self.path("ircd.conf")
        with open(path) as f:
            conf = f.read()
        conf = conf.replace('  name = "%s";\n' % self.name, '  name = "%s";\n  sid = "1HY";\n' % self.name, 1)
        # Services and the first client come from 127.0.0.1 within a second.
        conf = conf.replace("throttle_count = 1;", "throttle_count = 10;")
        with open(path, "w") as f:
            f.write(conf + extra)


class Anope:
    """Anope 2 in its own directory, from /etc/anope's files; `protocol` the
    module for the server it links to."""

    def __init__(self, work, max_seconds=600, protocol="inspircd3"):
        self.dir = os.path.join(work, "anope")
        if os.getuid() == 0:
            # Run as irc, who may not reach the build tree: a directory of its
            # own under /tmp, which `work` links to while the test runs.
            real = tempfile.mkdtemp(prefix="bixbot-anope-")
            os.chmod(real, 0o755)
            atexit.register(shutil.rmtree, real, True)
            os.symlink(real, self.dir)
            self.dir = real
        for sub in ("conf", "data", "logs"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.max_seconds = max_seconds
        self.proc = None
        conf = os.path.join(self.dir, "conf")
        for name in os.listdir("/etc/anope"):
            if name.endswith(".conf") or name.endswith(".motd"):
                shutil.copy(os.path.join("/etc/anope", name), os.path.join(conf, name))
        self.edit("services.conf", [
            (r'value = "services\.example\.com"', 'value = "%s"' % SERVICES),
            (r'(\n\tport = )7000', r'\g<1>%d' % LINK_PORT),
            (r'password = "mypassword"', 'password = "%s"' % LINK_PASSWORD),
            (r'name = "services\.example\.com"', 'name = "%s"' % SERVICES),
            (r'#id = "00A"', 'id = "00A"'),
            (r'pid = "[^"]*"', 'pid = "%s/anope.pid"' % self.dir),
            (r'casemap = "ascii"', 'casemap = "rfc1459"'),
            (r'usemail = yes', 'usemail = no'),
            (r'name = "inspircd3"', 'name = "%s"' % protocol),
        ])
        self.edit("nickserv.conf", [
            (r'forceemail = yes', 'forceemail = no'),
            (r'regdelay = 30s', 'regdelay = 0s'),
            (r'kill = 60s', 'kill = 20s'),
        ])
        if os.getuid() == 0:
            subprocess.run(["chown", "-R", "irc:irc", self.dir], check=True)

    def edit(self, name, subs):
        path = os.path.join(self.dir, "conf", name)
        with open(path) as f:
            text = f.read()
        for pattern, repl in subs:
            text, n = re.subn(pattern, repl, text, count=1)
            if n != 1:
                raise RuntimeError("%s: no %r to change" % (name, pattern))
        with open(path, "w") as f:
            f.write(text)

    def start(self):
        d = self.dir
        argv = ["timeout", "--signal=TERM", "--kill-after=5", str(self.max_seconds)]
        if os.getuid() == 0:
            argv += ["setpriv", "--reuid=irc", "--regid=irc", "--clear-groups"]
        argv += ["/usr/sbin/anope", "--nofork", "--confdir=" + d + "/conf",
                 "--dbdir=" + d + "/data", "--logdir=" + d + "/logs",
                 "--modulesdir=/usr/lib/anope", "--localedir=/usr/share/locale"]
        log = open(os.path.join(d, "anope.out"), "wb")
        self.proc = subprocess.Popen(argv, cwd=d, stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        log.close()

    def log(self):
        out = ""
        for root, _, files in os.walk(self.dir):
            for n in files:
                if n.endswith(".out") or n.startswith("services.log"):
                    with open(os.path.join(root, n), "rb") as f:
                        out += "--- %s\n%s" % (n, f.read().decode("utf-8", "replace")[-2000:])
        return out

    def stop(self):
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
