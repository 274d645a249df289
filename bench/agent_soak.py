#!/usr/bin/python3
"""Fault run of the built agent: requesters send "version" to its main queue
while the broker closes the agent's connections every few seconds and is
stopped and started now and then. Prints what was lost or answered twice,
how long each recovery took, and what the agent's threads, open descriptors
and address space did across the reconnections.

Run as root (the broker's scripts run as the rabbitmq user), with Debian's
python3 and python3-pika:

    /usr/bin/python3 bench/agent_soak.py --agent build/cmd/quorvel/quorvel \
        [--requesters 4] [--duration 360] [--drop-every 15] [--restart-every 90]

Everything runs on loopback: a private RabbitMQ node on free ports
(tests/fixtures/private_broker.sh), the cloud stand-in, and the agent in a
temporary working directory with the stub lsusb first on PATH. The agent
keeps its real 5 s delays, so a recovery takes 5 to 15 s. Not a test: it
asserts nothing and only prints figures.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import pika

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
BROKER = os.path.join(FIXTURES, "private_broker.sh")
AGENT_USER, AGENT_PASSWORD = "quorvel-agent", "soak-password"


def broker(cmd, bdir, *args, check=True):
    return subprocess.run(["bash", BROKER, cmd, bdir, *args], check=check,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def proc_figures(pid):
    """Threads, open descriptors, VmSize and VmRSS (KiB) of a process."""
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    size = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                size = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {"threads": threads, "fds": fds, "vmsize": size, "rss": rss}


def params(port):
    return pika.ConnectionParameters(host="127.0.0.1", port=port,
                                     credentials=pika.PlainCredentials("guest", "guest"),
                                     heartbeat=10, blocked_connection_timeout=10,
                                     connection_attempts=1, socket_timeout=5)


def consumers(port, queue):
    """The consumer count of the queue; -1 when it cannot be asked."""
    try:
        conn = pika.BlockingConnection(params(port))
        try:
            ok = conn.channel().queue_declare(queue, passive=True)
            return ok.method.consumer_count
        finally:
            conn.close()
    except Exception:
        return -1


class Requester(threading.Thread):
    """Sends "version" requests one after another and waits for each reply.
    A request whose reply does not come (the requester's own connection
    ended, as at a broker restart, or 30 s passed) is sent again with the same
    correlation id. Requests are persistent and the reply queue is durable, so
    a broker restart loses neither."""

    def __init__(self, index, port, queue, stop, expected):
        super().__init__(daemon=True)
        self.index, self.port, self.queue, self.stop, self.expected = index, port, queue, stop, expected
        self.reply_queue = f"soak-reply-{os.getpid()}-{index}"
        self.sent = 0
        self.resent = 0
        self.answered = set()
        self.duplicates = 0
        self.wrong = 0
        self.outstanding = None
        self.conn = None

    def connect_once(self):
        try:
            self.conn = pika.BlockingConnection(params(self.port))
            self.ch = self.conn.channel()
            self.ch.queue_declare(self.reply_queue, durable=True)
            return True
        except Exception:
            self.conn = None
            return False

    def connect(self):
        while not self.stop.is_set():
            if self.connect_once():
                return True
            time.sleep(0.2)
        return False

    def publish(self, corr):
        self.ch.basic_publish("", self.queue, b"version",
                              pika.BasicProperties(reply_to=self.reply_queue, correlation_id=corr,
                                                   delivery_mode=2))

    def take_replies(self, want, limit):
        """Takes replies until `want` is answered or the limit passes."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            method, props, body = self.ch.basic_get(self.reply_queue, auto_ack=True)
            if method is None:
                self.conn.process_data_events(0.01)
                continue
            corr = props.correlation_id
            if body.decode(errors="replace") != self.expected:
                self.wrong += 1
            if corr in self.answered:
                self.duplicates += 1
            else:
                self.answered.add(corr)
            if corr == want:
                return True
        return False

    def run(self):
        n = 0
        while not self.stop.is_set():
            if self.conn is None and not self.connect():
                break
            if self.outstanding is None:
                n += 1
                self.outstanding = f"{self.index}-{n}"
                fresh = True
            else:
                fresh = False
            try:
                self.publish(self.outstanding)
                if fresh:
                    self.sent += 1
                else:
                    self.resent += 1
                if self.take_replies(self.outstanding, 30):
                    self.outstanding = None
            except Exception:
                try:
                    self.conn.close()
                except Exception:
                    pass
                self.conn = None

    def drain(self, limit):
        """After the run: collects replies still on their way, then removes the reply queue."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.outstanding is None or self.outstanding in self.answered:
                break
            if self.conn is None and not self.connect_once():
                time.sleep(0.5)
                continue
            try:
                self.take_replies(self.outstanding, 1)
            except Exception:
                self.conn = None
        try:
            if self.conn is None:
                self.connect_once()
            self.ch.queue_delete(self.reply_queue)
            self.conn.close()
        except Exception:
            pass


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--agent", required=True, help="the built agent program")
    p.add_argument("--requesters", type=int, default=4)
    p.add_argument("--duration", type=float, default=360, help="seconds of faults under load")
    p.add_argument("--drop-every", type=float, default=15, help="seconds between faults")
    p.add_argument("--restart-every", type=int, default=6,
                   help="every Nth fault stops and starts the broker instead of closing connections")
    p.add_argument("--keep", action="store_true", help="keep the working directory")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="quorvel-soak-")
    os.chmod(work, 0o755)  # the broker node runs as the rabbitmq user
    bdir = os.path.join(work, "broker")
    procs = []
    stop = threading.Event()
    try:
        broker("start", bdir)
        port = int(open(os.path.join(bdir, "port")).read())
        broker("ctl", bdir, "add_user", AGENT_USER, AGENT_PASSWORD)
        broker("ctl", bdir, "set_permissions", "-p", "/", AGENT_USER, ".*", ".*", ".*")

        quorvel_id = 4242
        queue = f"{quorvel_id}-main"
        cloud_port_file = os.path.join(work, "cloud.port")
        procs.append(subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FIXTURES, "cloud_stub.py"), "--enrol",
             "--quorvel-id", str(quorvel_id), "--port-file", cloud_port_file,
             "--broker-uri", f"amqp://{AGENT_USER}:{AGENT_PASSWORD}@127.0.0.1:{port}/"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        while not os.path.exists(cloud_port_file):
            time.sleep(0.05)
        cloud_port = int(open(cloud_port_file).read())

        agent_dir = os.path.join(work, "agent")
        os.makedirs(os.path.join(agent_dir, "bin"))
        os.symlink(os.path.join(FIXTURES, "lsusb"), os.path.join(agent_dir, "bin", "lsusb"))
        open(os.path.join(agent_dir, "usb"), "w").close()
        with open(os.path.join(agent_dir, ".env"), "w") as f:
            f.write(f"QUORVEL_CORE_API_URL=http://127.0.0.1:{cloud_port}/\n")
        env = dict(os.environ, PATH=os.path.join(agent_dir, "bin") + ":" + os.environ["PATH"],
                   LSUSB_STUB_DEVICES=os.path.join(agent_dir, "usb"))
        log = open(os.path.join(work, "agent.log"), "w")
        agent = subprocess.Popen([os.path.abspath(args.agent), "-v"], cwd=agent_dir, env=env,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        procs.append(agent)

        def wait_served(limit=120):
            start = time.monotonic()
            while time.monotonic() - start < limit:
                if consumers(port, queue) == 1:
                    return time.monotonic() - start
                time.sleep(0.1)
            return None

        if wait_served() is None:
            sys.exit("the agent never served its main queue; log in " + work)
        # Settle: a few state cycles with the queue served.
        time.sleep(12)
        start_figures = proc_figures(agent.pid)

        # The reply to "version" is the agent's version text: learn it once.
        version = None
        conn = pika.BlockingConnection(params(port))
        ch = conn.channel()
        q = ch.queue_declare("", exclusive=True).method.queue
        ch.basic_publish("", queue, b"version", pika.BasicProperties(reply_to=q, correlation_id="v"))
        deadline = time.monotonic() + 30
        while version is None and time.monotonic() < deadline:
            m, _, body = ch.basic_get(q, auto_ack=True)
            if m is None:
                conn.process_data_events(0.05)
            else:
                version = body.decode()
        conn.close()
        requesters = [Requester(i, port, queue, stop, version) for i in range(args.requesters)]
        for r in requesters:
            r.start()
        # Warm-up under load with one fault, so that lazily made things
        # (allocator arenas, buffers) exist before the baseline is taken.
        time.sleep(5)
        broker("ctl", bdir, "close_all_user_connections", AGENT_USER, "soak warm-up")
        wait_served()
        time.sleep(8)
        base = proc_figures(agent.pid)

        recoveries = {"close": [], "restart": []}
        samples = []
        faults = 0
        t0 = time.monotonic()
        while time.monotonic() - t0 < args.duration:
            faults += 1
            kind = "restart" if args.restart_every and faults % args.restart_every == 0 else "close"
            if kind == "restart":
                broker("ctl", bdir, "stop_app")
                time.sleep(3)
                broker("ctl", bdir, "start_app")
            else:
                broker("ctl", bdir, "close_all_user_connections", AGENT_USER, "soak fault")
            took = wait_served()
            recoveries[kind].append(took if took is not None else float("inf"))
            samples.append(proc_figures(agent.pid))
            left = args.drop_every - (time.monotonic() - t0) % args.drop_every
            time.sleep(max(0.0, min(left, args.drop_every)))

        stop.set()
        for r in requesters:
            r.join(60)
        for r in requesters:
            r.drain(30)
        # Quiet period: the agent's own cycles, no faults.
        time.sleep(15)
        end = proc_figures(agent.pid)

        sent = sum(r.sent for r in requesters)
        answered = sum(len(r.answered) for r in requesters)
        lost = sent - answered
        print(f"agent: {args.agent}")
        print(f"run: {args.duration:.0f} s of faults, one every {args.drop_every:.0f} s, "
              f"every {args.restart_every}th a broker stop and start; {args.requesters} requesters")
        print(f"faults: {len(recoveries['close'])} connection closes, {len(recoveries['restart'])} broker restarts")
        print(f"requests: sent {sent}, answered {answered}, lost {lost}, "
              f"answered twice {sum(r.duplicates for r in requesters)}, "
              f"sent again {sum(r.resent for r in requesters)}, wrong replies {sum(r.wrong for r in requesters)}")
        for kind, times in recoveries.items():
            if times:
                print(f"recovery after a {kind}: min {min(times):.1f} s, median {statistics.median(times):.1f} s, "
                      f"max {max(times):.1f} s")
        print("agent         threads  fds  VmSize KiB  VmRSS KiB")
        for name, fig in (("at start", start_figures), ("baseline", base), ("end", end)):
            print(f"{name:12s} {fig['threads']:8d} {fig['fds']:4d} {fig['vmsize']:11d} {fig['rss']:10d}")
        reconnects = len(samples)
        if reconnects:
            for key, unit in (("threads", ""), ("fds", ""), ("vmsize", " KiB"), ("rss", " KiB")):
                print(f"growth per reconnect, {key}: {(end[key] - base[key]) / reconnects:+.2f}{unit}")
            print("after each fault (threads/fds/VmSize KiB): " +
                  " ".join(f"{s['threads']}/{s['fds']}/{s['vmsize']}" for s in samples))
        print(f"agent still running: {agent.poll() is None}")
    finally:
        stop.set()
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(20)
                except subprocess.TimeoutExpired:
                    proc.kill()
        broker("stop", bdir, check=False)
        if args.keep:
            print("working directory kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
