#!/usr/bin/python3
"""Posts a reply through the display page's own form in headless Chromium.

Debian's chromedriver drives the browser over the W3C WebDriver protocol
(plain HTTP to the driver on loopback, through urllib). The browser loads
the page, types the name and the text into the form of one entry, presses
its button and follows the answer wherever it leads. What it then saw goes
into OUT as files the test reads:

  url.txt         the address the browser ended on
  target_id.txt   the id of the element that address's fragment names
  target.txt      that element's visible text
  source.html     the page as the browser holds it
  decoy.txt       "displayed <0|1>": whether the decoy field shows, and
                  "after the text: <tag>": the element Tab moves to from
                  the text, as a person at the keyboard goes on

  browser_reply.py PAGE_URL MAIL_ID NAME TEXT OUT

The driver and the browser are this script's own (a new empty profile, no
network but loopback) and are stopped by process id whatever happens.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

CHROMIUM = "/usr/lib/chromium/chromium"
DRIVER = "/usr/bin/chromedriver"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
TAB = "\ue004"


class DriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__("%s %s: %s" % (status, error, message))
        self.error = error


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=90) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read() or b'{"value":{}}').get("value", {})
            raise DriverError(e.code, value.get("error"), value.get("message", "")[:300])

    def session_call(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def find(self, css, under=None):
        path = "/element" if under is None else "/element/%s/element" % under
        return self.session_call("POST", path, {"using": "css selector", "value": css})[ELEMENT]

    def type_into(self, element, text):
        self.session_call("POST", "/element/%s/value" % element, {"text": text})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_driver(log):
    """chromedriver on a free loopback port: (process, port)."""
    for _ in range(5):
        port = free_port()
        process = subprocess.Popen([DRIVER, "--port=%d" % port, "--allowed-ips=127.0.0.1",
                                    "--log-path=" + log], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        for _ in range(200):
            if process.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return process, port
            except OSError:
                time.sleep(0.05)
        stop(process)
    raise RuntimeError("chromedriver did not start; see " + log)


def stop(process):
    """Ends the driver and every browser process it started (its own group)."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def capabilities(profile):
    args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile]
    # Chromium's sandbox cannot start under root.
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return {"capabilities": {"alwaysMatch": {
        "browserName": "chrome",
        "pageLoadStrategy": "normal",
        "goog:chromeOptions": {"binary": CHROMIUM, "args": args},
    }}}


def post_reply(driver, page, mail_id, name, text, out):
    driver.session_call("POST", "/url", {"url": page})
    # The form of the entry whose article carries the MailID.
    article = 'article[id="m%s"]' % mail_id.replace("\\", "\\\\").replace('"', '\\"')
    form = driver.find(article + " form.reply-form")
    decoy = driver.find('input[name="homepage"]', form)
    displayed = driver.session_call("GET", "/element/%s/displayed" % decoy)
    driver.type_into(driver.find('input[name="name"]', form), name)
    text_field = driver.find('textarea[name="text"]', form)
    driver.type_into(text_field, text)
    driver.type_into(text_field, TAB)
    active = driver.session_call("GET", "/element/active")[ELEMENT]
    after_text = driver.session_call("GET", "/element/%s/name" % active)
    before = driver.session_call("GET", "/url")
    driver.session_call("POST", "/element/%s/click" % driver.find('button[type="submit"]', form),
                        {})
    # The click returns once the navigation it started has loaded; the
    # address is asked until it changes, for a slow machine.
    url = before
    for _ in range(300):
        url = driver.session_call("GET", "/url")
        if url != before:
            break
        time.sleep(0.1)
    target_id, target_text = "", ""
    try:
        target = driver.find(":target")
        target_id = driver.session_call("GET", "/element/%s/attribute/id" % target) or ""
        target_text = driver.session_call("GET", "/element/%s/text" % target)
    except DriverError as e:
        if e.error != "no such element":
            raise
    files = {
        "url.txt": url,
        "target_id.txt": target_id,
        "target.txt": target_text,
        "source.html": driver.session_call("GET", "/source"),
        "decoy.txt": "displayed %d\nafter the text: %s\n" % (1 if displayed else 0, after_text),
    }
    for file_name, content in files.items():
        with open(os.path.join(out, file_name), "w", encoding="utf-8") as f:
            f.write(content)


def main():
    page, mail_id, name, text, out = sys.argv[1:6]
    scratch = tempfile.mkdtemp(prefix="qp-webdriver-")
    profile = os.path.join(scratch, "profile")
    os.makedirs(profile)
    log = os.path.join(out, "chromedriver.log")
    process, port = start_driver(log)
    driver = Driver(port)
    try:
        driver.session = driver.call("POST", "/session", capabilities(profile))["sessionId"]
        try:
            post_reply(driver, page, mail_id, name, text, out)
        finally:
            driver.session_call("DELETE", "")
    finally:
        stop(process)
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
