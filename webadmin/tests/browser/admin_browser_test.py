#!/usr/bin/env python3
"""The web administration in a real browser: headless Chromium driven by
Selenium against a private gateway instance that the test starts itself.

One gateway and one browser serve every case of this file, in the order an
administrator works: log in, change the next hop, have a form refused and
get it back as typed, add and delete objects, add a relay route, read both
reports over a day with records, ask for a definitions update, switch
scheduled updates on and off, visit every page of the menu, change the
password, log out. A page of another origin tries request forgeries while the
administrator is logged in, and nothing may change. Every page visited must
load without a console error and without a failed request (an image that
answers 404 fails the test). The browser's window is 1280 pixels wide, and
no page of the menu may be wider.

Usage (CTest runs it so):
    admin_browser_test.py --bin BUILD/bin --catalogs BUILD/data/catalog \
                          --source SOURCE_DIR [unittest arguments]
With ZELORM_SCREENSHOTS set to a directory, the top page and the system
settings page are also saved there as PNG files.
"""
import argparse
import fcntl
import functools
import http.server
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

ARGS = None
EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
# The browser window's width: no page may need more.
WINDOW_WIDTH = 1280
# Bounds of the polls below, in tries of a fifth of a second: generous, so
# a slow, loaded machine (and a sanitizer build) passes.
POLL_TRIES = 600

_held_ports = []


def free_port():
    """A port reserved as the C++ tests reserve theirs
    (core/tests/support/ports.cpp): below the ephemeral range, free for TCP
    and UDP, and locked by a file in /tmp/zelorm-test-ports-<uid> that this
    process holds until it ends."""
    first = 10000
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        end = int(f.read().split()[0])
    directory = "/tmp/zelorm-test-ports-%d" % os.getuid()
    os.makedirs(directory, mode=0o700, exist_ok=True)
    span = end - first
    start = (os.getpid() * 7919 + int(time.time())) % span
    for i in range(span):
        port = first + (start + i) % span
        fd = os.open(os.path.join(directory, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                     0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, kind) as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind(("0.0.0.0", port))
        except OSError:
            os.close(fd)
            continue
        _held_ports.append(fd)
        return port
    raise RuntimeError("no free port")


def poll(condition, what):
    for _ in range(POLL_TRIES):
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class Gateway:
    """A private instance: registry file, configuration, catalogues, pages,
    definitions and the administrator account made by Confluxor, as a first
    run of scripts/run makes them; then "zelorm -debug"."""

    def __init__(self, root):
        self.root = root
        self.http_port = free_port()
        self.smtp_port = free_port()
        for d in ("install/vendor", "spool", "local", "log", "locks", "common"):
            os.makedirs(self.path(d), mode=0o700, exist_ok=True)
        with open(self.path("registry.reg"), "w") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane]\r\n"
                    '"SharedConfigFile"="%s"\r\n\r\n'
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\ZELORM]\r\n"
                    '"InstallDir"="%s"\r\n"MailDir"="%s"\r\n"LocalDir"="%s"\r\n'
                    '"LogDir"="%s"\r\n"HTTPPort"=dword:%08x\r\n'
                    % (self.shared_config(), self.path("install"), self.path("spool"),
                       self.path("local"), self.path("log"), self.http_port))
        # The default list of extensions to scan: a long value without a
        # blank, which the diagnostics page shows among the configuration.
        with open(os.path.join(ARGS.source, "data/config/shared-config")) as f:
            extensions = re.search(r"RazoVidezIncludeExt=[^,\r\n]*", f.read()).group(0)
        self.write("local/shared-config",
                   "# 2 0\r\nDS,SMTPPort=%d,HTTPIncoming=5,RelayMode=H,"
                   "RelayAllowHosts=127.0.0.1,RelayHost=nexthop.example.invalid,"
                   "RelayHostPort=25,CanChangePassword=1,ZELORMRazoVidezScan=1,%s\r\n"
                   % (self.smtp_port, extensions))
        self.write("local/local-config", "# 2 0\r\n")
        self.write("install/vendor/vendor-config", "# 2 0\r\n")
        for name in ("messages", "tkmessages"):
            shutil.copy(os.path.join(ARGS.catalogs, name), self.path("install"))
        for folder in ("html", "images"):
            shutil.copytree(os.path.join(ARGS.bin, folder), self.path("install", folder))
        self.env = dict(os.environ, ZELORM_REGISTRY=self.path("registry.reg"),
                        ZELORM_LOCK_DIR=self.path("locks"), ZELORM_EVENTLOG=self.path("events"))
        for name in ("ZELORM_SERVICE", "NOTIFY_SOCKET", "ZELORM_SYSTEMCTL"):
            self.env.pop(name, None)
        defs = os.path.join(ARGS.source, "data/defs")
        subprocess.run([os.path.join(ARGS.bin, "mkdefset"), "--common-files", self.path("common"),
                        "--date", time.strftime("%Y%m%d", time.gmtime()), "--revision", "1",
                        "--app", "ZELORM_20", os.path.join(defs, "zelorm.ndb"),
                        os.path.join(defs, "zelorm.hdb")],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        merged = subprocess.run([os.path.join(ARGS.bin, "Confluxor"), "ZELORM"], env=self.env,
                                check=True, capture_output=True, text=True)
        found = re.fullmatch(r"Confluxor: password of quendrial: ([A-Za-z0-9]{20})\n",
                             merged.stdout)
        assert found, merged.stdout + merged.stderr
        self.password = found.group(1)
        self.out = open(self.path("zelorm.out"), "w")
        self.process = subprocess.Popen([os.path.join(ARGS.bin, "zelorm"), "-debug", "0"],
                                        env=self.env, cwd=self.root, stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=subprocess.STDOUT)
        try:
            poll(self.answers, "the web administration to answer")
        except BaseException:
            self.stop()
            raise

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def shared_config(self):
        return self.path("local/shared-config")

    def config(self):
        with open(self.shared_config(), encoding="latin-1") as f:
            return f.read()

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.http_port, path)

    def answers(self):
        if self.process.poll() is not None:
            raise AssertionError("zelorm ended: " + open(self.path("zelorm.out")).read())
        try:
            with urllib.request.urlopen(self.url("/Display?what=otop.html"), timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.out.close()


class OtherOrigin:
    """A page of another origin (127.0.0.2) that tries to make the logged-in
    administrator's browser change the next hop: a link (a GET of the
    command) and a form that posts to it."""

    def __init__(self, root, gateway):
        self.dir = os.path.join(root, "other-origin")
        os.makedirs(self.dir)
        target = gateway.url("/ModifyObj")
        fields = {"objtype": "S", "objname": "", "ATTR-RelayHost": "",
                  "RelayHost": "forged.example"}
        query = "&".join("%s=%s" % (k, v) for k, v in fields.items())
        inputs = "".join('<input type="hidden" name="%s" value="%s">' % (k, v)
                         for k, v in fields.items())
        with open(os.path.join(self.dir, "forge.html"), "w") as f:
            f.write('<!DOCTYPE html><html><head><link rel="icon" href="data:,"></head><body>'
                    '<a id="get" href="%s?%s">a link</a>'
                    '<form id="post" method="post" action="%s">%s'
                    '<button id="send" type="submit">send</button></form></body></html>'
                    % (target, query, target, inputs))
        self.port = free_port()
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass
        handler = functools.partial(Quiet, directory=self.dir)
        self.server = http.server.HTTPServer(("127.0.0.2", self.port), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self):
        return "http://127.0.0.2:%d/forge.html" % self.port

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class AdministrationInABrowser(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelorm-browser-")
        cls.gateway = Gateway(cls.root)
        try:
            cls.start_browser()
        except BaseException:
            cls.gateway.stop()
            raise

    @classmethod
    def start_browser(cls):
        options = webdriver.ChromeOptions()
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", "--window-size=%d,1000" % WINDOW_WIDTH,
                    "--user-data-dir=" + os.path.join(cls.root, "chromium")):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(executable_path=shutil.which("chromedriver") or
                          "/usr/bin/chromedriver")
        cls.browser = webdriver.Chrome(service=service, options=options)
        cls.browser.set_page_load_timeout(120)
        cls.password = cls.gateway.password

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.gateway.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    # ---- helpers

    def page_is_sound(self):
        """No console error, no failed request, every image and style sheet
        loaded."""
        severe = [e["message"] for e in self.browser.get_log("browser")
                  if e["level"] == "SEVERE"]
        self.assertEqual([], severe, self.browser.current_url)
        broken = self.browser.execute_script(
            "return Array.from(document.images).filter("
            "i => !i.complete || i.naturalWidth === 0).map(i => i.src);")
        self.assertEqual([], broken, self.browser.current_url)
        sheets = self.browser.execute_script(
            "return Array.from(document.styleSheets).filter(s => {"
            " try { return s.cssRules.length === 0; } catch (e) { return true; } }).length;")
        self.assertEqual(0, sheets, self.browser.current_url)

    def has_the_frame(self):
        """The administration's style sheet, a way back to the top page,
        standards mode, no part wider than the window, and the log-out
        button exactly when logged in (the top page says which)."""
        url = self.browser.current_url
        sheets = self.browser.execute_script(
            "return Array.from(document.styleSheets).map(s => s.href || '');")
        self.assertIn(self.gateway.url("/images/english/admin.css"), sheets, url)
        self.assertTrue(self.browser.find_elements(
            By.CSS_SELECTOR, 'a[href="/Display?what=otop.html"]'), url)
        self.assertEqual("CSS1Compat", self.browser.execute_script("return document.compatMode;"),
                         url)
        width, window = self.browser.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth];")
        self.assertEqual(WINDOW_WIDTH, window)
        self.assertLessEqual(width, window, url)

    def log_out_shown(self):
        return bool(self.browser.find_elements(
            By.XPATH, "//form[@action='/Deauthenticate']//button[normalize-space()='Log out']"))

    def open(self, path):
        self.browser.get(self.gateway.url(path))
        self.page_is_sound()

    def click(self, how, what):
        self.browser.find_element(how, what).click()
        self.page_is_sound()

    def link(self, text):
        self.click(By.LINK_TEXT, text)

    def body(self):
        return self.browser.find_element(By.TAG_NAME, "body").text

    def fill(self, name, value):
        field = self.browser.find_element(By.NAME, name)
        field.clear()
        field.send_keys(value)

    def submit(self, text):
        self.click(By.XPATH, "//button[normalize-space()='%s']" % text)

    def log_in(self, password):
        self.assertIn("Log in", self.browser.title)
        self.fill("password", password)
        self.submit("Log in")

    def setting(self, name):
        found = re.search(r"[,\n]%s=([^,\r\n]*)" % re.escape(name), self.gateway.config())
        return found.group(1) if found else None

    # ---- the flows, in order

    def test_1_log_in_and_change_the_next_hop(self):
        self.open("/")
        self.assertIn("You are not logged in", self.body())
        self.assertFalse(self.log_out_shown())
        self.link("Change the next hop, the domains and who may relay")
        self.assertFalse(self.log_out_shown())
        self.log_in(self.password)
        self.assertIn("Mail delivery and relaying", self.browser.title)
        self.assertTrue(self.log_out_shown())
        field = self.browser.find_element(By.NAME, "RelayHost")
        self.assertEqual("nexthop.example.invalid", field.get_attribute("value"))
        self.fill("RelayHost", "mx.example.net")
        self.submit("Save")
        self.assertIn("The change was saved", self.body())
        self.assertEqual("mx.example.net", self.setting("RelayHost"))
        self.assertEqual("25", self.setting("RelayHostPort"))
        self.link("Back to the page you came from")
        self.assertEqual("mx.example.net",
                         self.browser.find_element(By.NAME, "RelayHost").get_attribute("value"))
        if os.environ.get("ZELORM_SCREENSHOTS"):
            self.browser.save_screenshot(
                os.path.join(os.environ["ZELORM_SCREENSHOTS"], "web-settings.png"))
            self.open("/Display?what=otop.html")
            self.browser.save_screenshot(
                os.path.join(os.environ["ZELORM_SCREENSHOTS"], "web-top.png"))

    def test_2_scanning_settings_keep_unticked_boxes(self):
        self.open("/Display?what=sys_scan_a.mhtml")
        box = self.browser.find_element(By.ID, "ZELORMRazoVidezScan")
        self.assertTrue(box.is_selected())
        box.click()
        self.submit("Save")
        self.assertEqual("0", self.setting("ZELORMRazoVidezScan"))
        self.open("/Display?what=sys_scan_a.mhtml")
        box = self.browser.find_element(By.ID, "ZELORMRazoVidezScan")
        self.assertFalse(box.is_selected())
        box.click()
        self.submit("Save")
        self.assertEqual("1", self.setting("ZELORMRazoVidezScan"))

    def test_2a_a_refused_form_comes_back_as_typed(self):
        self.open("/Display?what=sys_smtp_a.mhtml")
        port = self.setting("SMTPPort")
        self.fill("RelayHost", "other.example.net")
        self.fill("SMTPPort", "25x")
        self.submit("Save")
        # The same form, both values as typed, the port marked, the reason
        # above the form; nothing saved.
        self.assertIn("Mail delivery and relaying", self.browser.title)
        self.assertEqual("other.example.net",
                         self.browser.find_element(By.NAME, "RelayHost").get_attribute("value"))
        field = self.browser.find_element(By.ID, "SMTPPort")
        self.assertEqual("25x", field.get_attribute("value"))
        self.assertEqual("true", field.get_attribute("aria-invalid"))
        self.assertIn("refused", field.get_attribute("class"))
        self.assertIsNone(self.browser.find_element(By.ID, "RelayHost")
                          .get_attribute("aria-invalid"))
        label = self.browser.find_element(By.CSS_SELECTOR, 'label[for="SMTPPort"]')
        self.assertIn("\u26a0", self.browser.execute_script(
            "return getComputedStyle(arguments[0], '::before').content;", label))
        reason = self.browser.find_element(By.CSS_SELECTOR, "div.refusal[role=alert]")
        self.assertIn('"SMTP port" must be a number', reason.text)
        self.assertTrue(self.browser.execute_script(
            "return !!(arguments[0].compareDocumentPosition("
            "document.querySelector('form[action=\"/ModifyObj\"]')) & 4);", reason))
        self.has_the_frame()
        self.assertEqual("mx.example.net", self.setting("RelayHost"))
        self.assertEqual(port, self.setting("SMTPPort"))
        # Mended, the form that came back saves.
        self.fill("SMTPPort", port)
        self.submit("Save")
        self.assertIn("The change was saved", self.body())
        self.assertEqual("other.example.net", self.setting("RelayHost"))

    def test_3_add_and_delete_objects(self):
        self.open("/Display?what=obj_groups_a.mhtml")
        self.browser.find_element(By.ID, "newname").send_keys("testers")
        self.submit("Add the group")
        self.assertIn("Groups", self.browser.title)
        self.assertIn("\nDGtesters", "\n" + self.gateway.config())
        Select(self.browser.find_element(By.NAME, "objname")).select_by_visible_text("testers")
        self.submit("Delete the selected group")
        self.assertIn("The change was saved", self.body())
        self.assertNotIn("DGtesters", self.gateway.config())
        # A user is a mail user of the local mail store, which this gateway
        # does not keep: the page says that the user was not added.
        self.open("/Display?what=obj_users_a.mhtml")
        self.fill("realuser", "mallory")
        self.submit("Add the user")
        self.assertIn("The request was not carried out", self.body())
        self.assertIn("mallory", self.body())
        self.assertNotIn("DUmallory", self.gateway.config())

    def test_4_add_a_relay_route(self):
        self.open("/Display?what=otop.html")
        self.link("Add or change a relay route")
        self.fill("RouteHost", "example.org")
        self.fill("TargetHost", "relay.example.org")
        self.fill("TargetPort", "2525")
        self.submit("Add the route")
        options = [o.text for o in Select(
            self.browser.find_element(By.NAME, "RelayRoute")).options]
        self.assertEqual(["example.org -> relay.example.org:2525"], options)
        self.assertIn("example.org", self.setting("RelayRouting") or "")
        # A port out of range is refused and the form comes back filled in.
        self.fill("RouteHost", "example.com")
        self.fill("TargetHost", "relay.example.com")
        self.fill("TargetPort", "70000")
        self.submit("Add the route")
        self.assertIn("1 to 65535", self.body())
        self.submit("Back to the form")
        self.assertEqual("example.com",
                         self.browser.find_element(By.NAME, "RouteHost").get_attribute("value"))
        self.assertNotIn("example.com", self.setting("RelayRouting") or "")

    def test_5_reports_over_a_day_with_records(self):
        message = ("From: sender@example.net\r\nTo: someone@example.org\r\n"
                   "Subject: with a test virus\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                   "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                   "--b\r\nContent-Type: application/octet-stream; name=eicar.com\r\n"
                   "Content-Disposition: attachment; filename=eicar.com\r\n\r\n"
                   + EICAR + "\r\n--b--\r\n")
        with smtplib.SMTP("127.0.0.1", self.gateway.smtp_port, timeout=60) as smtp:
            smtp.sendmail("sender@example.net", ["someone@example.org"], message)

        def report_shows_the_virus():
            self.open("/Display?what=av_rep_a.mhtml")
            self.submit("Show the report")
            return "Zelorm.Test.EICAR" in self.body()
        poll(report_shows_the_virus, "the virus report to show the finding")

        self.open("/Display?what=otop.html")
        self.link("Access report (the activity log)")
        self.fill("Search", "sender@example.net")
        self.submit("Show the report")
        self.assertIn("sender@example.net", self.body())

    def test_6_definitions_update(self):
        # The pages the gateway writes itself show its image, which must load.
        self.open("/Display?what=otop.html")
        self.link("Effective settings")
        self.assertIn("Effective settings", self.body())
        self.open("/Diag")
        self.open("/Display?what=sys_update_a.mhtml")
        self.assertRegex(self.body(), r"Definitions in use\s+\d{4}-\d\d-\d\d \(1\)")
        self.submit("Update the definitions now")
        self.assertIn("The definition update has been requested", self.body())

    def test_6b_scheduled_updates_switch_on_and_off(self):
        self.open("/Display?what=sys_update_a.mhtml")
        self.assertIn("Scheduled updates are off", self.body())
        self.assertFalse(self.browser.find_element(By.ID, "ZELORMKBEnableSched").is_selected())
        self.browser.find_element(By.ID, "ZELORMKBEnableSched").click()
        Select(self.browser.find_element(By.NAME, "ZELORMKBSchedWeekdays")).select_by_value("1")
        Select(self.browser.find_element(By.NAME, "ZELORMKBSchedHours")).select_by_value("3")
        self.submit("Save")
        self.assertIn("The change was saved", self.body())
        self.assertEqual("1", self.setting("ZELORMKBEnableSched"))
        self.open("/Display?what=sys_update_a.mhtml")
        self.assertTrue(self.browser.find_element(By.ID, "ZELORMKBEnableSched").is_selected())
        self.assertIn("Scheduled updates are on: every Monday at 03:00.", self.body())
        self.browser.find_element(By.ID, "ZELORMKBEnableSched").click()
        self.submit("Save")
        self.assertEqual("0", self.setting("ZELORMKBEnableSched"))
        self.open("/Display?what=sys_update_a.mhtml")
        self.assertFalse(self.browser.find_element(By.ID, "ZELORMKBEnableSched").is_selected())
        self.assertIn("Scheduled updates are off", self.body())

    def test_6a_every_page_of_the_menu_has_the_frame_and_fits(self):
        self.open("/Display?what=otop.html")
        menu = []
        for a in self.browser.find_elements(By.CSS_SELECTOR, "main a, nav.bar a"):
            href = a.get_attribute("href")
            if href not in menu:
                menu.append(href)
        self.assertIn(self.gateway.url("/ShowSettings"), menu)
        self.assertIn(self.gateway.url("/Diag"), menu)
        for href in menu:
            with self.subTest(href):
                self.browser.get(href)
                self.page_is_sound()
                self.has_the_frame()
                self.assertTrue(self.log_out_shown(), href)
        # The pages that show a report's results.
        for page in ("av_rep_a.mhtml", "access_rep1_a.mhtml"):
            with self.subTest(page):
                self.open("/Display?what=" + page)
                self.submit("Show the report")
                self.has_the_frame()
                self.assertTrue(self.log_out_shown())
        # Diagnostics shows the configuration, whose lines may be long
        # without a blank (the list of extensions to scan).
        self.open("/Diag")
        self.assertIn("RazoVidezIncludeExt=.386", self.body())

    def test_7_password_change_and_log_out(self):
        self.open("/Display?what=password_a.mhtml")
        for name, value in (("Oldpass", self.password), ("Newpass", "quendria-longer"),
                            ("Newpass2", "quendria-longer")):
            self.fill(name, value)
        self.submit("Change the password")
        self.assertIn("too weak", self.body())
        for name, value in (("Oldpass", self.password), ("Newpass", "N3w-pass!"),
                            ("Newpass2", "N3w-pass!")):
            self.fill(name, value)
        self.submit("Change the password")
        self.assertIn("Password changed", self.body())

        self.submit("Log out")
        self.assertIn("You are not logged in", self.body())
        self.assertFalse(self.log_out_shown())
        self.link("Virus report")
        self.log_in(self.password)
        self.assertIn("Log in", self.browser.title)
        self.log_in("N3w-pass!")
        self.assertIn("Virus report", self.browser.title)
        type(self).password = "N3w-pass!"

    def test_8_forgeries_from_another_origin_change_nothing(self):
        # Logged in (the previous case ended so), the administrator visits
        # another site, whose link and form aim at the gateway's command.
        self.open("/Display?what=otop.html")
        self.assertIn("Logged in as", self.body())
        before = self.setting("RelayHost")
        other = OtherOrigin(self.root, self.gateway)
        try:
            self.browser.get(other.url())
            self.browser.find_element(By.ID, "get").click()
            self.browser.get(other.url())
            self.browser.find_element(By.ID, "send").click()
            self.browser.get_log("browser")  # refusals may log; not this page's business
        finally:
            other.stop()
        self.assertEqual(before, self.setting("RelayHost"))
        self.assertNotIn("forged.example", self.gateway.config())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--catalogs", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("bin", "catalogs", "source"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
