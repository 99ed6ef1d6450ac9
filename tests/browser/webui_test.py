#!/usr/bin/python3
"""The API mode's web UI in headless Chromium: sign-in through the provider
(a wrong login first), a named client operation made, configured (a refused
configuration first), hired against a real gateway and server agent, bytes
through its local port shown as figures and a throughput chart, its raw
health behind a toggle and its metrics link; a client with a wrong token
shown failed with the reason; a client on a port in use shown as not
started, with the bind error; a page of another site (another loopback
address) that links, posts and fetches changes nothing; a new operation
deleted, the running one fired after a confirmation, its port closed; the
sign-out.
Every process is started here and stopped by its id; screenshots of the main
screens go to the folder given as the second argument.

Usage: webui_test.py BUILD_BIN_DIR ARTIFACT_DIR   (working folder: the source tree)
Exit status 77 (skipped) only when Chromium or its driver is not there."""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
BOUND = 30  # seconds any one wait may take; never reached when all is well

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None


def click_when_ready(wait, css):
    """Clicks the element once it can be clicked. The page redraws its table
    while it refreshes the operations, so an element found a moment ago may
    be gone: it is looked up again then."""
    def attempt(driver):
        try:
            element = driver.find_element(By.CSS_SELECTOR, css)
            if not (element.is_displayed() and element.is_enabled()):
                return False
            element.click()
            return True
        except StaleElementReferenceException:
            return False
    wait.until(attempt)


def free_port(pair=False):
    """A loopback port below the ephemeral range (and the next one, for the
    API and its provider) that is free right now."""
    start = 20000 + (os.getpid() * 7919) % 11000
    for p in range(start, 31990):
        ok = True
        for q in ([p, p + 1] if pair else [p]):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", q))
            except OSError:
                ok = False
            finally:
                s.close()
        if ok:
            return p
    raise RuntimeError("no free port")


def wait_for(path, text, seconds=BOUND):
    end = time.time() + seconds
    while time.time() < end:
        with open(path, errors="replace") as f:
            if text in f.read():
                return
        time.sleep(0.1)
    with open(path, errors="replace") as f:
        raise AssertionError("no '%s' in %s:\n%s" % (text, path, f.read()))


def echo_server():
    """A TCP resource that echoes every byte; returns its port."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def serve(c):
        with c:
            while True:
                b = c.recv(65536)
                if not b:
                    return
                c.sendall(b)

    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1]


def echoes(port, data):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.sendall(data)
            got = b""
            while len(got) < len(data):
                b = c.recv(65536)
                if not b:
                    break
                got += b
            return got == data
    except OSError:
        return False


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def eventually(cond, seconds=BOUND):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.2)
    return False


class Processes:
    """Started processes, stopped by their ids: SIGTERM, then SIGKILL."""

    def __init__(self, work):
        self.work = work
        self.procs = []

    def start(self, name, args, env):
        log = os.path.join(self.work, name + ".log")
        p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=open(log, "w"),
                             stderr=subprocess.STDOUT, cwd=os.getcwd())
        self.procs.append(p)
        return log

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def other_site(work, html):
    """Serves `html` from another loopback address (another site to the
    browser) in a thread; returns its address."""
    import http.server
    folder = os.path.join(work, "other-site")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write(html)
    handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.2:%d/index.html" % server.server_address[1]


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def browser(profile):
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    for a in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--window-size=1280,1100",
              "--user-data-dir=" + profile]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(DRIVER), options=o)


def arguments(doc, prefix):
    """(bin_dir, artifacts, work folder) from the command line, or the exit
    status: 2 for a wrong call, SKIP without the browser."""
    if len(sys.argv) != 3:
        print(doc)
        return 2
    if not CHROMIUM or not DRIVER or webdriver is None:
        print("SKIP: chromium, chromium-driver or python3-selenium is not installed "
              "(scripts/install-deps.sh installs them)")
        return SKIP
    os.makedirs(sys.argv[2], exist_ok=True)
    return sys.argv[1], sys.argv[2], tempfile.mkdtemp(prefix=prefix)


def test_pki(work, passphrase):
    """The test PKI in work/pki and a home folder: the agents' environment
    and their certificate and key (base64)."""
    subprocess.run(["sh", "scripts/testpki.sh", work + "/pki", passphrase], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    home = work + "/home"
    os.makedirs(home + "/.tq")
    env = dict(os.environ, HOME=home, TQ_ROOT_CERT_FILE=work + "/pki/root.crt", INSTANCE_INDEX="0")
    pbk = open(work + "/pki/agent.crt.b64").read().strip()
    pks = open(work + "/pki/agent.key.b64").read().strip()
    return env, pbk, pks


def main():
    args = arguments(__doc__, "tq-webui-")
    if not isinstance(args, tuple):
        return args
    bin_dir, artifacts, work = args
    agent, service = os.path.join(bin_dir, "tq-agent"), os.path.join(bin_dir, "tq-service")
    procs = Processes(work)
    driver = None
    try:
        passphrase = "webui-passphrase"
        env, pbk, pks = test_pki(work, passphrase)
        with open(env["HOME"] + "/.tq/client_secret", "w") as f:
            f.write(passphrase)
        identity = open(work + "/pki/agent.id").read().strip()

        gw_token, server_token, client_token = "webui-gw-token", "webui-server-token", "webui-client-token"
        with open(work + "/service.yml", "w") as f:
            f.write("""listen: 127.0.0.1:0
zone: zone-1
identity: {cert: pki/service.crt, key: pki/service.key, passphrase_env: WEBUI_SERVICE_PASS}
tokens:
  sha256: ["%s"]
  agents:
    - {sha256: "%s", ids: [server-s1]}
    - {sha256: "%s", ids: [client-a1]}
agents:
  - {id: client-a1, groups: [demo]}
  - {id: server-s1, groups: [demo]}
""" % (sha(gw_token), sha(server_token), sha(client_token)))
        log = procs.start("service", [service, "-config", work + "/service.yml"],
                          dict(env, WEBUI_SERVICE_PASS=passphrase))
        wait_for(log, "listening on")
        svc = "http://" + open(log).read().split("listening on ")[1].split()[0]

        resource = echo_server()
        gw_port = free_port()
        gw_url = "ws://127.0.0.1:%d/agent" % gw_port
        log = procs.start("gateway", [agent, "-mod", "gateway", "-zon", "zone-1", "-sst", svc, "-lpt", str(gw_port),
                                      "-gpt", str(gw_port), "-hst", gw_url, "-tkn", gw_token], env)
        wait_for(log, "gateway is listening on the port#")
        with open(work + "/server.token", "w") as f:
            f.write(server_token)
        log = procs.start("server", [agent, "-mod", "server", "-hst", gw_url, "-grp", "demo", "-aid", "server-s1",
                                     "-zon", "zone-1", "-sst", svc, "-pbk", pbk, "-pks", pks, "-rht", "127.0.0.1",
                                     "-rpt", str(resource)], dict(env, TQ_TOKEN_FILE=work + "/server.token"))
        wait_for(log, "super connection established for gateway inst#")

        api_port = free_port(pair=True)
        api_log = procs.start("api", [agent, "-api", "-mod", "api", "-apt", str(api_port), "-pbk", pbk, "-pks", pks,
                                      "-oa2", "http://127.0.0.1:%d" % (api_port + 1)], env)
        wait_for(api_log, "The OAuth2 provider is available via port# %d" % (api_port + 1))

        driver = browser(work + "/profile")
        wait = WebDriverWait(driver, BOUND, ignored_exceptions=[StaleElementReferenceException])
        shot = lambda name: driver.save_screenshot(os.path.join(artifacts, name + ".png"))

        # The UI sends an unknown browser to the provider's login page.
        page = "http://127.0.0.1:%d/v1.1beta/webui" % api_port
        driver.get(page)
        wait.until(EC.presence_of_element_located((By.ID, "usr_id")))
        assert "/oauth/authorize" in driver.current_url, driver.current_url
        shot("1-login")

        def login(pwd):
            driver.find_element(By.ID, "usr_id").clear()
            driver.find_element(By.ID, "usr_id").send_keys(identity)
            driver.find_element(By.ID, "usr_pwd").send_keys(pwd)
            driver.find_element(By.CSS_SELECTOR, "#login button[type=submit]").click()

        login("not-the-passphrase")
        wait.until(EC.visibility_of_element_located((By.ID, "error")))
        shot("2-login-error")
        login(passphrase)
        wait.until(EC.presence_of_element_located((By.ID, "new-op")))
        assert driver.current_url == page, driver.current_url  # the code is not left in the address
        assert driver.get_cookie("tq-config"), "the token cookie is set"

        def new_operation(name):
            before = driver.find_element(By.ID, "editor-id").get_attribute("textContent")
            click_when_ready(wait, "#new-op")
            wait.until(EC.visibility_of_element_located((By.ID, "editor")))
            wait.until(lambda d: d.find_element(By.ID, "editor-id").text not in ("", before))
            op = driver.find_element(By.ID, "editor-id").text
            assert len(op) == 36, op
            driver.find_element(By.ID, "op-name").send_keys(name)
            Select(driver.find_element(By.ID, "role")).select_by_value("client")
            return op

        def configure_client(name, local, token):
            fields = {"hst": gw_url, "grp": "demo", "aid": "client-a1", "tid": "server-s1", "lpt": str(local),
                      "tkn": token}
            for flag, value in fields.items():
                driver.find_element(By.ID, "f-" + flag).send_keys(value)
            driver.find_element(By.ID, "save-config").click()
            wait.until(EC.text_to_be_present_in_element((By.ID, "notice"), name + " is configured as client"))

        def card(op):
            return '.op[data-id="%s"]' % op

        def confirm():
            wait.until(EC.alert_is_present())
            driver.switch_to.alert.accept()

        # A new, named client operation; a configuration the role refuses
        # shows the API's message once.
        op = new_operation("Warehouse link")
        driver.find_element(By.ID, "save-config").click()
        wait.until(EC.text_to_be_present_in_element((By.ID, "error"), "group id is required"))
        assert driver.find_element(By.ID, "error").text == "group id is required in client mode.", \
            driver.find_element(By.ID, "error").text
        shot("3-config-refused")

        local = free_port()
        extra = driver.find_element(By.ID, "extra-json")
        extra.clear()
        extra.send_keys('{"cps": 1}')
        configure_client("Warehouse link", local, client_token)
        driver.find_element(By.CSS_SELECTOR, "#config-details summary").click()
        answer = driver.find_element(By.ID, "config-answer").text
        assert '"compressionLevel": 1' in answer, answer
        assert client_token not in answer and client_token not in driver.page_source, "the token is never shown"
        assert driver.find_element(By.ID, "f-tkn").get_attribute("value") == ""
        wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, card(op) + " .op-title"), "Warehouse link"))
        shot("4-configured")

        # Hire: the card turns running; bytes through the local port show as
        # figures and as lines of the throughput chart.
        click_when_ready(wait, card(op) + " button.hire")
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, card(op) + '[data-state="running"]')))
        data = os.urandom(200000)
        assert eventually(lambda: echoes(local, data)), "bytes through the hired client"
        figure = lambda name: driver.find_element(By.CSS_SELECTOR, card(op) + ' dd[data-name="%s"]' % name).text
        wait.until(lambda d: "KiB" in figure("local → tunnel"))
        line_pixels = """
            var c = document.querySelector(arguments[0] + ' canvas');
            var d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data, n = 0;
            for (var i = 0; i < d.length; i += 4)
              if (d[i + 3] > 0 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 80) n++;
            return n;"""
        # Each refresh reads the counters once; the chart draws their rate.
        wait.until(lambda d: echoes(local, data[:50000]) and d.execute_script(line_pixels, card(op)) > 30)
        assert figure("Sessions") == "0", figure("Sessions")
        assert figure("Last error") == "none", figure("Last error")
        # The raw health is behind a toggle; the metrics link reads the operation's own figures.
        assert not driver.find_element(By.CSS_SELECTOR, card(op) + " details.raw pre").is_displayed()
        driver.find_element(By.CSS_SELECTOR, card(op) + " details.raw summary").click()
        wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, card(op) + " details.raw pre"), '"AID": "client-a1"'))
        metrics = driver.find_element(By.CSS_SELECTOR, card(op) + " a.metrics").get_attribute("href")
        assert metrics.endswith("/%s/metrics" % op), metrics
        figures = driver.execute_async_script(
            "fetch(arguments[0]).then(function (r) { return r.text(); }).then(arguments[1])", metrics)
        assert 'tq_relayed_bytes_total{direction="local_to_tunnel"}' in figures, figures
        driver.find_element(By.CSS_SELECTOR, card(op) + " details.raw summary").click()
        assert not driver.find_element(By.ID, "editor").is_displayed()
        # Each refresh is one request (the list); the cards are updated, not remade.
        api_requests = """return performance.getEntriesByType('resource').map(function (e) { return e.name; })
            .filter(function (n) { return n.indexOf('/v1.1beta/') >= 0 && n.indexOf('/assets/') < 0; });"""
        driver.execute_script("performance.clearResourceTimings(); window.tqCard = document.querySelector(arguments[0]);",
                              card(op))
        wait.until(lambda d: sum(1 for n in d.execute_script(api_requests) if n.endswith("/ops")) >= 2)
        assert all(n.endswith("/ops") for n in driver.execute_script(api_requests)), driver.execute_script(api_requests)
        assert driver.execute_script("return window.tqCard === document.querySelector(arguments[0])", card(op))
        driver.execute_script("window.scrollTo(0, 0)")
        shot("5-running-summary")

        # A client whose tunnels the gateway refuses (its token is wrong)
        # shows failed, with the reason, not running.
        refused = new_operation("Wrong token")
        refused_port = free_port()
        configure_client("Wrong token", refused_port, "not-the-client-token")
        click_when_ready(wait, "#close-editor")
        click_when_ready(wait, card(refused) + " button.hire")
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, card(refused) + '[data-state="running"]')))
        assert not echoes(refused_port, b"refused"), "no tunnel carries it"
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, card(refused) + '[data-state="failed"]')))
        reason = driver.find_element(By.CSS_SELECTOR, card(refused) + " .reason").text
        assert reason.startswith("Not working: the gateway refused the tunnel with status 401"), reason
        assert driver.find_element(By.CSS_SELECTOR, card(refused) + " .state").text == "failed"
        driver.execute_script("document.querySelector(arguments[0]).scrollIntoView()", card(refused))
        shot("6-failed")

        # A client on the port the first one holds does not start: the hire
        # shows the bind error, and the card keeps it with its hire button.
        twin = new_operation("Twin link")
        configure_client("Twin link", local, client_token)
        click_when_ready(wait, "#close-editor")
        click_when_ready(wait, card(twin) + " button.hire")
        wait.until(EC.text_to_be_present_in_element((By.ID, "error"), "address already in use"))
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, card(twin) + '[data-state="failed"]')))
        reason = driver.find_element(By.CSS_SELECTOR, card(twin) + " .reason").text
        assert reason == "Did not start: listen tcp :%d: bind: address already in use" % local, reason
        assert driver.find_element(By.CSS_SELECTOR, card(twin) + " button.hire").is_displayed()

        # Another site (another loopback address) links, posts a form and
        # fetches: nothing changes.
        states = lambda: sorted((e.get_attribute("data-id"), e.get_attribute("data-state"))
                                for e in driver.find_elements(By.CSS_SELECTOR, ".op"))
        before = states()
        api = "http://127.0.0.1:%d/v1.1beta/" % api_port
        evil = other_site(work, """<!DOCTYPE html><html><body>
<a id="link" href="%(api)s%(op)s/fire">win a prize</a>
<form id="form" method="post" action="%(api)s%(op)s/fire"><input name="x" value="1"></form>
<iframe name="sink" id="sink"></iframe>
<script>
function fetchAll() {
  return Promise.all(["initops", "%(op)s/fire", "%(op)s/delete", "signout"].map(function (p) {
    return fetch("%(api)s" + p, {method: "POST", mode: "no-cors", credentials: "include"}).catch(function () {});
  })).then(function () { document.title = "fetched"; });
}
</script></body></html>""" % {"api": api, "op": op})
        driver.get(evil)
        driver.execute_script("return fetchAll()")
        wait.until(lambda d: d.title == "fetched")
        driver.get(evil)
        driver.find_element(By.ID, "form").submit()
        wait.until(lambda d: not d.current_url.startswith("http://127.0.0.2"))
        driver.get(evil)
        driver.find_element(By.ID, "link").click()
        wait.until(lambda d: not d.current_url.startswith("http://127.0.0.2"))
        driver.get(page)
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, card(op) + '[data-state="running"]')))
        wait.until(lambda d: states() == before)
        assert eventually(lambda: echoes(local, b"still here")), "the operation still runs"

        # An operation left new is deleted; a running one is fired, after a confirmation.
        spare = new_operation("Spare")
        click_when_ready(wait, "#close-editor")
        click_when_ready(wait, card(spare) + " button.delete")
        confirm()
        wait.until(EC.invisibility_of_element_located((By.CSS_SELECTOR, card(spare))))
        click_when_ready(wait, card(op) + " button.fire")
        confirm()
        wait.until(EC.text_to_be_present_in_element((By.ID, "notice"), "removed"))
        wait.until(EC.invisibility_of_element_located((By.CSS_SELECTOR, card(op))))
        assert not port_open(local), "the fired client's port is closed"
        driver.execute_script("window.scrollTo(0, 0)")
        shot("7-fired")

        # Signing out ends the sign-in: the page sends the browser to the login again.
        click_when_ready(wait, "#sign-out")
        wait.until(EC.presence_of_element_located((By.ID, "usr_id")))
        assert not driver.get_cookie("tq-config"), driver.get_cookie("tq-config")
        driver.get(page)
        wait.until(EC.presence_of_element_located((By.ID, "usr_id")))
        shot("8-signed-out")
        assert client_token not in open(api_log).read(), "the token is never logged"
        print("PASS: sign-in, configure, hire, summary and chart, failed state, failed start, other site, delete, fire, "
              "sign-out; screenshots in", artifacts)
        return 0
    except Exception:
        if driver is not None:
            driver.save_screenshot(os.path.join(artifacts, "failure.png"))  # what the page showed
        raise
    finally:
        if driver is not None:
            driver.quit()
        procs.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
