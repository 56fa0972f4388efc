#!/usr/bin/env python3
"""A private dovecot (POP3 and IMAP) on 127.0.0.1 for the mail proxy tests.

usage: dovecot_peer.py DIR USER PASSWORD
Serves DIR/home/USER/Maildir (filled by the caller) with its own
configuration, run and log directories under DIR; prints "PORTS pop3 imap"
once both ports answer, and stops dovecot when its standard input closes.
Works as root (mail owned by the dovecot user) and as any other user.
"""
import os
import pwd
import grp
import socket
import subprocess
import sys
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    root, user, password = sys.argv[1:4]
    for sub in ("run", "state", "home/%s/Maildir/cur" % user, "home/%s/Maildir/new" % user,
                "home/%s/Maildir/tmp" % user):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    if os.getuid() == 0:
        owner = pwd.getpwnam("dovecot")
        login_user, internal_user = "dovenull", "dovecot"
        internal_group = grp.getgrgid(owner.pw_gid).gr_name
        uid, gid = owner.pw_uid, owner.pw_gid
        for dirpath, dirs, files in os.walk(os.path.join(root, "home")):
            os.chown(dirpath, uid, gid)
            for name in files:
                os.chown(os.path.join(dirpath, name), uid, gid)
    else:
        me = pwd.getpwuid(os.getuid())
        login_user = internal_user = me.pw_name
        internal_group = grp.getgrgid(os.getgid()).gr_name
        uid, gid = os.getuid(), os.getgid()
    pop3, imap = free_port(), free_port()
    with open(os.path.join(root, "passwd"), "w") as f:
        f.write("%s:{PLAIN}%s\n" % (user, password))
    conf = os.path.join(root, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(f"""base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
protocols = pop3 imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_login_user = {login_user}
default_internal_user = {internal_user}
default_internal_group = {internal_group}
first_valid_uid = {uid}
first_valid_gid = {gid}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={root}/home/%u
}}
mail_location = maildir:~/Maildir
pop3_uidl_format = %08Xu%08Xv
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    port = {pop3}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    port = {imap}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
""")
    proc = subprocess.Popen(["dovecot", "-F", "-c", conf], stdin=subprocess.DEVNULL)
    deadline = time.time() + 30
    ready = False
    while time.time() < deadline and proc.poll() is None:
        try:
            for port in (pop3, imap):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            ready = True
            break
        except OSError:
            time.sleep(0.05)
    print("PORTS %d %d" % (pop3, imap) if ready else "FAILED", flush=True)
    try:
        sys.stdin.read()
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    main()
