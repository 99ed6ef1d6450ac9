// The login form posts the identity and passphrase in its body, to the
// address the page was called with, so the provider sees the same
// client_id, redirect_uri, scope and the rest. A previous error mark is
// dropped from that address, and shown instead.
(function () {
  "use strict";
  var params = new URLSearchParams(window.location.search);
  if (params.get("err_code") === "csc_invalid") {
    document.getElementById("error").hidden = false;
  }
  params.delete("err_code");
  var query = params.toString();
  document.getElementById("login").action = "/oauth/authorize" + (query ? "?" + query : "");
})();
