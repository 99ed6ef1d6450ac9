#!/usr/bin/python3
"""tq-service's admin page in headless Chromium: a real gateway, server agent
and client agent carry bytes, the gateway's last report lands in the usage
ledger; the page refuses a wrong admin token, signs in with the right one and
shows agents, tokens, clients, the live gateway instance and the usage chart;
a page of another site (another loopback address) that posts a revocation
with the browser's cookie changes nothing; the revoke button ends the token
(its next validation fails); the sign-out ends the session.
Every process is started here and stopped by its id; screenshots go to the
folder given as the second argument.

Usage: admin_page_test.py BUILD_BIN_DIR ARTIFACT_DIR   (working folder: the source tree)
Exit status 77 (skipped) only when Chromium or its driver is not there."""
import json
import os
import signal
import subprocess
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_test import (BOUND, webdriver, Processes, arguments, browser, echo_server, echoes,  # noqa: E402
                        eventually, free_port, other_site, sha, test_pki, wait_for)

if webdriver is not None:
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait

ADMIN_TOKEN = "browser-admin-token-0123456789"


def validation_code(svc, token, agent):
    """The service's code for `token` presented for `agent`."""
    req = urllib.request.Request(svc + "/api/token/validate", method="POST", data=b"", headers={
        "Authorization": "Bearer " + token, "Veltra-Zone-Id": "zone-1", "X-Tq-Agent-Id": agent})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)["code"]


def api(svc, path):
    req = urllib.request.Request(svc + path, headers={"Authorization": "Bearer " + ADMIN_TOKEN})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)


def main():
    args = arguments(__doc__, "tq-admin-page-")
    if not isinstance(args, tuple):
        return args
    bin_dir, artifacts, work = args
    agent, service = os.path.join(bin_dir, "tq-agent"), os.path.join(bin_dir, "tq-service")
    procs = Processes(work)
    driver = None
    try:
        passphrase = "admin-page-passphrase"
        env, pbk, pks = test_pki(work, passphrase)

        gw_token, server_token, client_token = "adm-gw-token", "adm-server-token", "adm-client-token"
        config = work + "/service.yml"
        with open(config, "w") as f:
            f.write("""listen: 127.0.0.1:0
zone: zone-1
identity: {cert: pki/service.crt, key: pki/service.key, passphrase_env: ADMIN_SERVICE_PASS}
admin: {token_sha256: "%s"}
tokens:
  sha256: ["%s"]
  agents:
    - {sha256: "%s", ids: [server-s1]}
    - {sha256: "%s", ids: [client-a1]}
agents:
  - {id: client-a1, groups: [demo]}
  - {id: server-s1, groups: [demo, backup]}
oauth:
  clients:
    - {id: reporting, secret_sha256: "%s", agents: [client-a1]}
""" % (sha(ADMIN_TOKEN), sha(gw_token), sha(server_token), sha(client_token), sha("reporting-secret")))
        svc_env = dict(env, ADMIN_SERVICE_PASS=passphrase)
        svc_log = procs.start("service", [service, "-config", config], svc_env)
        wait_for(svc_log, "listening on")
        svc = "http://" + open(svc_log).read().split("listening on ")[1].split()[0]

        # Bytes through a real tunnel; the gateway's last report (on SIGINT)
        # puts them in the ledger.
        resource = echo_server()
        gw_port = free_port()
        gw_url = "ws://127.0.0.1:%d/agent" % gw_port
        gw_log = procs.start("gateway", [agent, "-mod", "gateway", "-zon", "zone-1", "-sst", svc, "-lpt", str(gw_port),
                                         "-gpt", str(gw_port), "-hst", gw_url, "-tkn", gw_token], env)
        gateway = procs.procs[-1]
        wait_for(gw_log, "gateway is listening on the port#")
        procs.start("server", [agent, "-mod", "server", "-hst", gw_url, "-grp", "demo", "-aid", "server-s1",
                               "-zon", "zone-1", "-sst", svc, "-pbk", pbk, "-pks", pks, "-rht", "127.0.0.1",
                               "-rpt", str(resource), "-tkn", server_token], env)
        wait_for(work + "/server.log", "super connection established for gateway inst#")
        local = free_port()
        procs.start("client", [agent, "-mod", "client", "-hst", gw_url, "-grp", "demo", "-aid", "client-a1",
                               "-tid", "server-s1", "-zon", "zone-1", "-sst", svc, "-lpt", str(local),
                               "-pbk", pbk, "-pks", "unused", "-tkn", client_token], env)
        wait_for(work + "/client.log", "client is listening on port# %d" % local)
        assert eventually(lambda: echoes(local, b"x" * 200000)), "bytes go through the tunnel"
        gateway.send_signal(signal.SIGINT)
        gateway.wait(BOUND)
        wait_for(svc_log, "granted")
        usage = api(svc, "/admin/api/usage")
        assert len(usage) == 1 and usage[0]["bytes"] > 0, usage

        # A token to revoke on the page.
        issued = subprocess.run([service, "-config", config, "admin", "token", "issue", "--agent", "ops-7"],
                                env=svc_env, capture_output=True, text=True, timeout=BOUND, check=True)
        ops_token = issued.stdout.strip()
        ops_id = [t["id"] for t in api(svc, "/admin/api/tokens") if t["agents"] == ["ops-7"]][0]
        assert validation_code(svc, ops_token, "ops-7") == "192001"

        driver = browser(work + "/profile")
        wait = WebDriverWait(driver, BOUND, ignored_exceptions=[StaleElementReferenceException])
        shot = lambda name: driver.save_screenshot(os.path.join(artifacts, "admin-" + name + ".png"))
        page = svc + "/admin/"

        # Unknown browsers get the sign-in form, never data; a wrong token is said so.
        driver.get(page)
        wait.until(EC.presence_of_element_located((By.ID, "token")))
        assert "client-a1" not in driver.page_source
        shot("1-signin")
        driver.find_element(By.ID, "token").send_keys("not-the-admin-token")
        driver.find_element(By.ID, "signin-button").click()
        wait.until(EC.text_to_be_present_in_element((By.ID, "note"), "That is not the admin token."))
        shot("2-signin-refused")
        driver.find_element(By.ID, "token").send_keys(ADMIN_TOKEN)
        driver.find_element(By.ID, "signin-button").click()
        wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-loaded") == "yes")
        assert driver.current_url == page, driver.current_url
        cookie = driver.get_cookie("tq-admin")
        assert cookie and cookie["httpOnly"] and cookie.get("sameSite") == "Strict", cookie
        assert cookie["value"] != ADMIN_TOKEN

        text = lambda css: driver.find_element(By.CSS_SELECTOR, css).text
        assert "client-a1" in text("#agents") and "backup" in text("#agents"), text("#agents")
        assert "reporting" in text("#clients"), text("#clients")
        gateways = text("#gateways")
        assert api(svc, "/admin/api/gateways")[0]["key"] in gateways and "live" in gateways, gateways
        assert ops_id in text("#tokens"), text("#tokens")
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#chart .uplot canvas")))
        legend = text("#chart .u-legend")
        assert usage[0]["gateway"] in legend, legend
        shot("3-overview")

        # Another site posts a revocation with the browser's cookie: nothing changes.
        evil = other_site(work, """<!DOCTYPE html><html><body>
<form id="form" method="post" action="%(svc)s/admin/api/tokens/revoke"><input name="id" value="%(id)s"></form>
<script>
function fetchAll() {
  return fetch("%(svc)s/admin/api/tokens/revoke", {method: "POST", mode: "no-cors", credentials: "include",
    headers: {"Content-Type": "application/x-www-form-urlencoded"}, body: "id=%(id)s"})
    .catch(function () {}).then(function () { document.title = "fetched"; });
}
</script></body></html>""" % {"svc": svc, "id": ops_id})
        driver.get(evil)
        driver.execute_script("return fetchAll()")
        wait.until(lambda d: d.title == "fetched")
        driver.get(evil)
        driver.find_element(By.ID, "form").submit()
        wait.until(lambda d: not d.current_url.startswith("http://127.0.0.2"))
        assert validation_code(svc, ops_token, "ops-7") == "192001", "another site revoked nothing"
        assert [t["revoked"] for t in api(svc, "/admin/api/tokens") if t["id"] == ops_id] == [None]

        # The revoke button (a second click confirms) ends the token at once.
        driver.get(page)
        wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-loaded") == "yes")
        button = '#tokens button[data-token="%s"]' % ops_id
        driver.find_element(By.CSS_SELECTOR, button).click()
        wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, button), "Confirm revoke"))
        shot("4-confirm-revoke")
        driver.find_element(By.CSS_SELECTOR, button).click()
        wait.until(EC.invisibility_of_element_located((By.CSS_SELECTOR, button)))
        row = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#tokens tbody tr") if ops_id in r.text]
        assert row and "revoked" in row[0], row
        assert validation_code(svc, ops_token, "ops-7") == "192401", "the revoked token fails validation"
        shot("5-revoked")

        # Signing out ends the session: the form again, and the old cookie opens nothing.
        driver.find_element(By.ID, "signout").click()
        wait.until(EC.presence_of_element_located((By.ID, "token")))
        shot("6-signed-out")
        req = urllib.request.Request(svc + "/admin/api/agents", headers={"Cookie": "tq-admin=" + cookie["value"]})
        try:
            urllib.request.urlopen(req, timeout=10)
            raise AssertionError("the signed-out session still opens the listings")
        except urllib.error.HTTPError as e:
            assert e.code == 401, e.code
        print("PASS")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        procs.stop()


if __name__ == "__main__":
    sys.exit(main())
