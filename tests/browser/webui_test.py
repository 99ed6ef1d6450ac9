#!/usr/bin/python3
"""The API mode's web UI in headless Chromium: sign-in through the provider
(a wrong login first), a client operation made, configured (a refused
configuration first), hired against a real gateway and server agent, bytes
through its local port, its health and its metrics link on the page, fired,
its port closed.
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


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    bin_dir, artifacts = sys.argv[1], sys.argv[2]
    if not CHROMIUM or not DRIVER or webdriver is None:
        print("SKIP: chromium, chromium-driver or python3-selenium is not installed "
              "(scripts/install-deps.sh installs them)")
        return SKIP
    os.makedirs(artifacts, exist_ok=True)
    agent, service = os.path.join(bin_dir, "tq-agent"), os.path.join(bin_dir, "tq-service")
    work = tempfile.mkdtemp(prefix="tq-webui-")
    procs = Processes(work)
    driver = None
    try:
        passphrase = "webui-passphrase"
        subprocess.run(["sh", "scripts/testpki.sh", work + "/pki", passphrase], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        home = work + "/home"
        os.makedirs(home + "/.tq")
        with open(home + "/.tq/client_secret", "w") as f:
            f.write(passphrase)
        env = dict(os.environ, HOME=home, TQ_ROOT_CERT_FILE=work + "/pki/root.crt", INSTANCE_INDEX="0")
        identity = open(work + "/pki/agent.id").read().strip()
        pbk = open(work + "/pki/agent.crt.b64").read().strip()
        pks = open(work + "/pki/agent.key.b64").read().strip()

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
        # The page redraws its table and health while it refreshes: an element
        # found a moment ago may be gone, and is looked up again.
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

        # A new client operation; a configuration the role refuses shows the API's error.
        driver.find_element(By.ID, "new-op").click()
        wait.until(EC.visibility_of_element_located((By.ID, "editor")))
        op = driver.find_element(By.ID, "editor-id").text
        assert len(op) == 36, op
        Select(driver.find_element(By.ID, "role")).select_by_value("client")
        driver.find_element(By.ID, "save-config").click()
        wait.until(EC.text_to_be_present_in_element((By.ID, "error"), "group id is required in client mode."))
        assert driver.find_element(By.ID, "error").text.startswith("500: "), driver.find_element(By.ID, "error").text
        shot("3-config-refused")

        local = free_port()
        fields = {"hst": gw_url, "grp": "demo", "aid": "client-a1", "tid": "server-s1", "lpt": str(local),
                  "tkn": client_token}
        for name, value in fields.items():
            driver.find_element(By.ID, "f-" + name).send_keys(value)
        extra = driver.find_element(By.ID, "extra-json")
        extra.clear()
        extra.send_keys('{"cps": 1}')
        driver.find_element(By.ID, "save-config").click()
        wait.until(EC.text_to_be_present_in_element((By.ID, "notice"), "is configured as client"))
        answer = driver.find_element(By.ID, "config-answer").text
        assert '"compressionLevel": 1' in answer, answer
        assert client_token not in answer and client_token not in driver.page_source, "the token is never shown"
        assert driver.find_element(By.ID, "f-tkn").get_attribute("value") == ""
        shot("4-configured")

        # Hire: the row turns running, bytes go through the local port, the health shows.
        row = '#ops-table tr[data-id="%s"]' % op
        click_when_ready(wait, row + " button.hire")
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, row + '[data-state="running"]')))
        data = os.urandom(200000)
        assert eventually(lambda: echoes(local, data)), "bytes through the hired client"
        health = '.health[data-id="%s"]' % op
        wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, health + " pre"), '"AID": "client-a1"'))
        wait.until(lambda d: int(d.find_element(By.CSS_SELECTOR, health + ' b[data-name="Usage (bytes)"]').text) > 0)
        # Beside the health, the link to the operation's own figures, read as the signed-in page.
        metrics = driver.find_element(By.CSS_SELECTOR, health + " a.metrics").get_attribute("href")
        assert metrics.endswith("/%s/metrics" % op), metrics
        figures = driver.execute_async_script(
            "fetch(arguments[0]).then(function (r) { return r.text(); }).then(arguments[1])", metrics)
        assert 'tq_relayed_bytes_total{direction="local_to_tunnel"}' in figures, figures
        assert not driver.find_element(By.ID, "editor").is_displayed()
        driver.execute_script("window.scrollTo(0, 0)")
        shot("5-running-health")

        # Fire: the row goes, and so does the port.
        click_when_ready(wait, row + " button.fire")
        wait.until(EC.text_to_be_present_in_element((By.ID, "notice"), "removed"))
        wait.until(EC.invisibility_of_element_located((By.CSS_SELECTOR, row)))
        assert not port_open(local), "the fired client's port is closed"
        shot("6-fired")
        assert client_token not in open(api_log).read(), "the token is never logged"
        print("PASS: sign-in, configure, hire, tunnel, health, metrics, fire; screenshots in", artifacts)
        return 0
    finally:
        if driver is not None:
            driver.quit()
        procs.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
