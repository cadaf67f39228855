#!/usr/bin/python3
"""Self-test of service_fake.py: every route, answer knob and fault mode,
driven from outside with http.client, ssl and the openssl command, so that
the fake is checked by tools that share nothing with it."""

import gzip
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "service_fake.py")
sys.path.insert(0, HERE)
import service_fake  # noqa: E402  (only its form encoder, to build requests)

KEY = "3B9E07C4A1D6F2805E7B1C93D4A60F2B8C15E9D7A3046B2F1E8D5C0A79B3E6F4"
OTHER_KEY = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"
ZERO_IV = "0" * 32

LOCATOR_REQ = ('<X_GET_SERVICE_LOCATION event="getServiceLocation" docver="2.0">'
               '<APP name="QEB Player" ver="1.0.3"></APP><AFF>1200</AFF></X_GET_SERVICE_LOCATION>')
STATIC_REQ = ('<X_GET_CHANNEL_LIST peer_id=" " version="%s" language="en-us" class="1" '
              'event="getChannelList" docver="3.1"><APP>QEB Player</APP><APPVER>1.0.3</APPVER>'
              '<AFF>1200</AFF><LOCALE><COUNTRY>US</COUNTRY></LOCALE> <FULL_USER_ID>fu</FULL_USER_ID>'
              '<USERNAME>un</USERNAME><PASSWORD>pw</PASSWORD> </X_GET_CHANNEL_LIST>')
DYNAMIC_REQ = ('<X_GET_CHANNEL_DYNAMIC_LIST event="getChannelDynamicList" version="0" docver="3.1">'
               '<APP>QEB Player</APP><APPVER>1.0.3</APPVER><AFF>1200</AFF> '
               '<LOCALE><COUNTRY>US</COUNTRY></LOCALE></X_GET_CHANNEL_DYNAMIC_LIST>')
SUBSCRIBED_REQ = ('<X_GET_SUBSCRIBED_CHANNELS event="getSubscribedChannels" docver="2.0"> '
                  '<USERID>%s</USERID><AFF>1200</AFF></X_GET_SUBSCRIBED_CHANNELS>')
PEERS_REQ = ('<X_GET_PEER_LIST event="getPeerServiceList" docver="2.0"><APP>QEB Player</APP>'
             '<APPVER>1.0.3</APPVER><AFF>1200</AFF></X_GET_PEER_LIST>')


def openssl_enc(data, key, decrypt=False):
    args = ["openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", ZERO_IV]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def locator_body(text=LOCATOR_REQ, key=KEY, upper=True):
    h = openssl_enc(text.encode(), key).hex()
    return ("xmltext=" + (h.upper() if upper else h)).encode()


def list_body(text):
    return ("xmltext=" + service_fake.form_encode(text.encode())).encode()


class FakeProcess:
    def __init__(self, scenario, host="127.0.0.1", extra=()):
        self.dir = tempfile.mkdtemp(prefix="service_fake_test_")
        self.scenario_path = os.path.join(self.dir, "scenario.json")
        self.log_path = os.path.join(self.dir, "log.jsonl")
        self.write_scenario(scenario)
        self.host = host
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FAKE, "--scenario", self.scenario_path, "--log", self.log_path,
             "--host", host, "--cert-dir", self.dir] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = {}
        for _ in range(4):
            word, value = self.proc.stdout.readline().split()
            self.ports[word] = value
        self.http = int(self.ports["HTTP"])
        self.https = int(self.ports["HTTPS"])
        self.control_port = int(self.ports["CONTROL"])
        self.cert = self.ports["CERT"]

    def write_scenario(self, scenario):
        with open(self.scenario_path + ".tmp", "w") as f:
            json.dump(scenario, f)
        os.replace(self.scenario_path + ".tmp", self.scenario_path)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def post(self, path, body, tls=False, timeout=10, headers=None):
        """(status, headers, raw body) of one POST."""
        if tls:
            ctx = ssl.create_default_context(cafile=self.cert)
            conn = http.client.HTTPSConnection(self.host, self.https, timeout=timeout, context=ctx)
            if self.host != "127.0.0.1":
                ctx.check_hostname = False
        else:
            conn = http.client.HTTPConnection(self.host, self.http, timeout=timeout)
        h = {"Content-Type": "application/x-www-form-urlencoded", "Accept-Encoding": "gzip",
             "User-Agent": "QEB Player 1.0.3"}
        h.update(headers or {})
        try:
            conn.request("POST", path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def control(self, method, path, body=None):
        conn = http.client.HTTPConnection(self.host, self.control_port, timeout=10)
        try:
            conn.request(method, path, body=body)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def log(self):
        status, data = self.control("GET", "/__fake/log")
        assert status == 200
        return [json.loads(line) for line in data.decode().splitlines() if line]

    def last(self):
        return self.log()[-1]

    def counters(self):
        return json.loads(self.control("GET", "/__fake/counters")[1])

    def wait_for(self, pred, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            got = pred()
            if got:
                return got
            time.sleep(0.05)
        raise AssertionError("condition not met within %s s" % seconds)


def decipher_answer(hex_body, key=KEY):
    return openssl_enc(bytes.fromhex(hex_body.decode().strip()), key, decrypt=True).decode()


BASE_SCENARIO = {
    "locator": {
        "locale": {"country": "DE"},
        "services": [
            {"name": "User Service", "refresh": 60,
             "primary": [{"server": "127.0.0.2", "port": 8443, "url": "/users"}],
             "secondary": [{"server": "127.0.0.3", "port": 8443, "url": "/u2"},
                           {"server": "127.0.0.4", "port": 1}]},
            {"name": "Channel Service",
             "primary": [{"server": "127.0.0.5", "port": 80, "url": "x:/a;y:/b",
                          "refreshsubscrib": 120000}]},
            {"name": "Peer Service", "secondary": [{"server": "127.0.0.6", "port": 3940}]},
        ],
    },
    "static": {"answers": [
        {"when_version": "2007-06-10 08:18:36",
         "list": {"type": "full", "version": "2010-01-01 00:00:00", "items": [
             {"CH": {"FCHID": 73728, "AF": 2, "N": {"text": "News & <more>", "L": "de"},
                     "NUM": 5, "D": "d" * 5000, "T": "S", "STATUS": 1, "QC": None}},
             {"G": {"N": "Group \"A\"", "ID": 1, "S": 3, "GC": [18, {"id": 19, "I": "A"}],
                    "G": [{"N": "Sub", "ID": 2}]}},
             {"LOCALE": "US"}, {"LOCALE": None}, {"raw": "<CHS CHID=\"7\"/>"}]}},
        {"when_version_below": "2011",
         "xml": "<X_GET_CHANNEL_LIST_RESPONSE result=\"success\" type=\"increment\" "
                "version=\"2011-01-01 00:00:00\" docver=\"3.1\"><CH FCHID=\"73728\" I=\"D\"/>"
                "</X_GET_CHANNEL_LIST_RESPONSE>"}]},
    "dynamic": {"records": [[0x12000 | 0x345, 5, 1]]},
    "subscribed": {"channels": [[73728, "x"], [77824]], "by_user": {"7": []}},
    "peers": {"list": [{"ip": "10.0.0.1", "port": 8080}, {"ip": 167772162, "port": 443}]},
}


class ServiceFakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProcess(BASE_SCENARIO)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.control("POST", "/__fake/scenario", json.dumps(BASE_SCENARIO))
        self.fake.control("POST", "/__fake/reset")

    def use(self, scenario):
        self.assertEqual(self.fake.control("POST", "/__fake/scenario", json.dumps(scenario))[0], 200)

    # ------------------------------------------------------------ locator
    def test_locator_answer_deciphers_with_openssl_in_both_cases(self):
        for case in ("upper", "lower"):
            with self.subTest(case=case):
                sc = json.loads(json.dumps(BASE_SCENARIO))
                sc["locator"]["hex_case"] = case
                self.use(sc)
                status, _, body = self.fake.post("/svc/sl", locator_body())
                self.assertEqual(status, 200)
                text = body.decode()
                self.assertEqual(text, text.upper() if case == "upper" else text.lower())
                xml = decipher_answer(body)
                self.assertEqual(
                    xml,
                    '<X_GET_SERVICE_LOCATION_RESPONSE result="success">'
                    '<LOCALE><COUNTRY>DE</COUNTRY></LOCALE>'
                    '<SERVICE servicename="User Service" refresh="60"><PRIMARY>'
                    '<SERVER server="127.0.0.2" port="8443" url="/users"/></PRIMARY><SECONDARY>'
                    '<SERVER server="127.0.0.3" port="8443" url="/u2"/>'
                    '<SERVER server="127.0.0.4" port="1"/></SECONDARY></SERVICE>'
                    '<SERVICE servicename="Channel Service"><PRIMARY><SERVER server="127.0.0.5" '
                    'port="80" url="x:/a;y:/b" refreshsubscrib="120000"/></PRIMARY></SERVICE>'
                    '<SERVICE servicename="Peer Service"><SECONDARY>'
                    '<SERVER server="127.0.0.6" port="3940"/></SECONDARY></SERVICE>'
                    '</X_GET_SERVICE_LOCATION_RESPONSE>')
                entry = self.fake.last()
                self.assertEqual(entry["problems"], [])
                self.assertEqual(entry["request"]["app"], "QEB Player")
                self.assertEqual(entry["request"]["ver"], "1.0.3")
                self.assertEqual(entry["request"]["aff"], 1200)

    def test_logged_locator_request_deciphers_with_openssl(self):
        self.fake.post("/svc/sl", locator_body())
        hex_text = self.fake.last()["request"]["hex"]
        self.assertEqual(openssl_enc(bytes.fromhex(hex_text), KEY, decrypt=True).decode(),
                         LOCATOR_REQ)

    def test_locator_request_faults_are_reported(self):
        cases = [
            ("lower-case hex", locator_body(upper=False), "not upper-case"),
            ("other key", locator_body(key=OTHER_KEY), "cannot decipher"),
            ("not hex", b"xmltext=XYZ1", "not hex"),
            ("no xmltext", locator_body()[len("xmltext="):], "xmltext="),
            ("short cipher", b"xmltext=00112233", "cannot decipher"),
            ("docver", locator_body(LOCATOR_REQ.replace('docver="2.0"', 'docver="3.1"')),
             "differs from the expected layout"),
            ("terminator", locator_body(LOCATOR_REQ + "\0"), "terminator"),
            ("too long", locator_body(LOCATOR_REQ.replace("QEB Player", "Q" * 200)),
             "256 or more"),
        ]
        for name, body, problem in cases:
            with self.subTest(name):
                self.fake.post("/svc/sl", body)
                problems = self.fake.last()["problems"]
                self.assertTrue(any(problem in p for p in problems), problems)

    def test_locator_answer_variants(self):
        cases = [
            ("no primary", {"services": [{"name": "User Service", "secondary": [
                {"server": "h", "port": 1}]}]},
             '<SERVICE servicename="User Service"><SECONDARY><SERVER server="h" port="1"/>'
             '</SECONDARY></SERVICE>'),
            ("empty primary", {"services": [{"name": "User Service", "primary": []}]},
             '<SERVICE servicename="User Service"><PRIMARY></PRIMARY></SERVICE>'),
            ("failure", {"result": "failure", "services": []},
             '<X_GET_SERVICE_LOCATION_RESPONSE result="failure">'),
            ("locale without country", {"locale": {}, "services": []}, "<LOCALE></LOCALE>"),
            ("no locale", {"locale": None, "services": []},
             '<X_GET_SERVICE_LOCATION_RESPONSE result="success"></X_GET_'),
            ("endpoint element", {"endpoint_element": "EP", "services": [
                {"name": "AD Track", "primary": [{"server": "s", "port": 2, "url": "/a&b"}]}]},
             '<EP server="s" port="2" url="/a&amp;b"/>'),
            ("prefix and extra", {"prefix": "junk", "extra_xml": "<ODD/>", "services": []},
             'junk<X_GET_SERVICE_LOCATION_RESPONSE result="success">'
             '<LOCALE><COUNTRY>US</COUNTRY></LOCALE><ODD/>'),
            ("raw xml", {"xml": "<X_GET_SERVICE_LOCATION_RESPONSE result=\"success\"/>"},
             "<X_GET_SERVICE_LOCATION_RESPONSE result=\"success\"/>"),
        ]
        for name, locator, expect in cases:
            with self.subTest(name):
                self.use({"locator": locator})
                status, _, body = self.fake.post("/svc/sl", locator_body())
                self.assertEqual(status, 200)
                self.assertIn(expect, decipher_answer(body))

    def test_locator_key_is_a_setting(self):
        other = FakeProcess({"locator": {"services": []}}, extra=["--key", OTHER_KEY])
        try:
            _, _, body = other.post("/svc/sl", locator_body(key=OTHER_KEY))
            self.assertEqual(other.last()["problems"], [])
            self.assertIn("X_GET_SERVICE_LOCATION_RESPONSE", decipher_answer(body, OTHER_KEY))
            other.post("/svc/sl", locator_body(key=KEY))
            self.assertTrue(any("cannot decipher" in p for p in other.last()["problems"]))
        finally:
            other.stop()

    # -------------------------------------------------------- static list
    def test_static_answers_by_version(self):
        cases = [
            ("2007-06-10 08:18:36", 'type="full" version="2010-01-01 00:00:00"', "static:0"),
            ("2010-01-01 00:00:00", 'type="increment" version="2011-01-01 00:00:00"', "static:1"),
            ("2012-01-01 00:00:00",
             '<X_GET_CHANNEL_LIST_RESPONSE result="success" type="increment" '
             'version="2012-01-01 00:00:00" docver="3.1"/>', "static:current"),
        ]
        for version, expect, label in cases:
            with self.subTest(version):
                status, _, body = self.fake.post("/list/all", list_body(STATIC_REQ % version))
                self.assertEqual(status, 200)
                self.assertIn(expect, body.decode())
                entry = self.fake.last()
                self.assertEqual(entry["route"], "static")
                self.assertEqual(entry["answer"]["label"], label)
                self.assertEqual(entry["problems"], [])
                self.assertEqual(entry["request"]["version"], version)
                self.assertEqual(entry["request"]["country"], "US")
                self.assertEqual(entry["request"]["fillers"], ["fu", "un", "pw"])

    def test_static_full_list_renders_escaped_elements(self):
        _, _, body = self.fake.post("/list/all", list_body(STATIC_REQ % "2007-06-10 08:18:36"))
        text = body.decode()
        self.assertIn('<CH FCHID="73728" AF="2"><N L="de">News &amp; &lt;more&gt;</N><NUM>5</NUM>'
                      '<D>' + "d" * 5000 + '</D><T>S</T><STATUS>1</STATUS><QC/></CH>', text)
        self.assertIn('<G N="Group &quot;A&quot;" ID="1" S="3"><GC>18</GC><GC I="A">19</GC>'
                      '<G N="Sub" ID="2"/></G>', text)
        self.assertIn('<LOCALE><COUNTRY>US</COUNTRY></LOCALE><LOCALE/><CHS CHID="7"/>', text)
        # xmllint is the independent judge of well-formedness.
        with tempfile.NamedTemporaryFile("wb", suffix=".xml") as f:
            f.write(body)
            f.flush()
            subprocess.run(["xmllint", "--noout", f.name], check=True)

    def test_list_request_faults_are_reported(self):
        plain = STATIC_REQ % "2007-06-10 08:18:36"
        cases = [
            ("unencoded", ("xmltext=" + plain).encode(), "form encoding"),
            ("upper-case escapes", list_body(plain).replace(b"%3c", b"%3C"), "form encoding"),
            ("blank as %20", list_body(plain).replace(b"+", b"%20"), "form encoding"),
            ("hyphen kept", list_body(plain).replace(b"%2d", b"-"), "form encoding"),
            ("bad escape", list_body(plain) + b"%zz", "bad percent escape"),
            ("docver", list_body(plain.replace('docver="3.1"', 'docver="2.0"')), "expected layout"),
            ("long locale", list_body(plain.replace(">US<", ">" + "U" * 30 + "<")), "above 63"),
            ("filler length", list_body(plain.replace(">fu<", ">fuu<")), "not two letters"),
            ("too long", list_body(plain.replace("QEB Player", "Q" * 400)), "above 511"),
            ("dynamic layout", list_body(DYNAMIC_REQ.replace("</AFF> ", "</AFF>")),
             "expected layout"),
            ("subscribed layout", list_body(SUBSCRIBED_REQ.replace("> <USERID>", "><USERID>")
                                            % "5"), "expected layout"),
            ("peer layout", list_body(PEERS_REQ.replace('docver="2.0"', 'docver="3.1"')),
             "expected layout"),
            ("unknown root", list_body("<X_OTHER/>"), "unknown request root"),
        ]
        for name, body, problem in cases:
            with self.subTest(name):
                self.fake.post("/list/live" if b"DYNAMIC" in body else "/list/all", body)
                problems = self.fake.last()["problems"]
                self.assertTrue(any(problem in p for p in problems), problems)

    def test_each_request_goes_to_its_path(self):
        cases = [
            ("/list/all", STATIC_REQ % "x", "static", True),
            ("/list/live", STATIC_REQ % "x", "static", False),
            ("/list/live", DYNAMIC_REQ, "dynamic", True),
            ("/list/all", DYNAMIC_REQ, "dynamic", False),
            ("/list/all", SUBSCRIBED_REQ % "42", "subscribed", True),
            ("/list/all", PEERS_REQ, "peers", True),
            ("/list/live", PEERS_REQ, "peers", False),
        ]
        for path, text, route, right in cases:
            with self.subTest(path=path, route=route):
                self.fake.post(path, list_body(text))
                entry = self.fake.last()
                self.assertEqual(entry["route"], route)
                self.assertEqual(entry["problems"] == [], right, entry["problems"])

    def test_paths_come_from_the_scenario(self):
        sc = dict(BASE_SCENARIO, paths={"static": "/a", "dynamic": "/b", "locator": "/sl"})
        self.use(sc)
        self.assertEqual(self.fake.post("/a", list_body(PEERS_REQ))[0], 200)
        self.assertEqual(self.fake.post("/b", list_body(DYNAMIC_REQ))[0], 200)
        self.assertEqual(self.fake.post("/sl", locator_body())[0], 200)
        status, _, _ = self.fake.post("/list/all", list_body(PEERS_REQ))
        self.assertEqual(status, 404)
        self.assertEqual(self.fake.last()["route"], "unknown")

    # ------------------------------------------------------- dynamic list
    def test_dynamic_answers(self):
        rec = struct.pack(">IBB", 0x12345, 5, 1)
        cases = [
            ("one record", {"records": [[0x12345, 5, 1]]},
             b"\x03\x00\x00\x0e\x00\x00\x00\x00" + rec),
            ("hand-made vector", {"records": [{"FCHID": 0x12000, "QC": 5, "STATUS": 1}]},
             bytes.fromhex("0300000E00000000000120000501")),
            ("empty", {"records": []}, b"\x03\x00\x00\x08\x00\x00\x00\x00"),
            ("zeros inside", {"records": [[0, 0, 0], [0x12345, 0, 0]]},
             b"\x03\x00\x00\x14\x00\x00\x00\x00" + b"\0" * 6 + struct.pack(">IBB", 0x12345, 0, 0)),
            ("repeated id", {"records": [[0x12345, 5, 1], [0x12345, 6, 0]]},
             b"\x03\x00\x00\x14\x00\x00\x00\x00" + rec + struct.pack(">IBB", 0x12345, 6, 0)),
            ("length says more", {"records": [[0x12345, 5, 1]], "length_delta": 6},
             b"\x03\x00\x00\x14\x00\x00\x00\x00" + rec),
            ("length given", {"records": [], "length": 0x123456},
             b"\x03\x12\x34\x56\x00\x00\x00\x00"),
            ("other kind", {"records": [], "kind": 4}, b"\x04\x00\x00\x08\x00\x00\x00\x00"),
            ("bytes 4-7", {"records": [], "reserved_hex": "DEADBEEF"},
             b"\x03\x00\x00\x08\xde\xad\xbe\xef"),
            ("partial record", {"records": [[0x12345, 5, 1]], "trailing_hex": "0102"},
             b"\x03\x00\x00\x10\x00\x00\x00\x00" + rec + b"\x01\x02"),
            ("raw", {"body_hex": "0300"}, b"\x03\x00"),
        ]
        for name, dynamic, expect in cases:
            with self.subTest(name):
                self.use({"dynamic": dynamic})
                status, headers, body = self.fake.post("/list/live", list_body(DYNAMIC_REQ))
                self.assertEqual(status, 200)
                self.assertEqual(body, expect)
                self.assertEqual(headers["content-length"], str(len(expect)))

    # ----------------------------------------- subscribed and peer lists
    def test_subscribed_answers_by_user(self):
        cases = [
            ("42", '<X_GET_SUBSCRIBED_CHANNELS_RESPONSE result="success" docver="2.0">'
                   '<CH FCHID="73728" PW="x"/><CH FCHID="77824"/></X_GET_SUBSCRIBED_CHANNELS_RESPONSE>'),
            ("7", '<X_GET_SUBSCRIBED_CHANNELS_RESPONSE result="success" docver="2.0">'
                  '</X_GET_SUBSCRIBED_CHANNELS_RESPONSE>'),
        ]
        for user, expect in cases:
            with self.subTest(user=user):
                _, _, body = self.fake.post("/list/all", list_body(SUBSCRIBED_REQ % user))
                self.assertEqual(body.decode(), expect)
                self.assertEqual(self.fake.last()["request"]["userid"], user)

    def test_subscribed_answer_knobs(self):
        self.use({"subscribed": {"docver": "1.0", "result": "failure",
                                 "channels": [{"FCHID": 5, "PW": "a&b"}], "extra_xml": "<X/>"}})
        _, _, body = self.fake.post("/list/all", list_body(SUBSCRIBED_REQ % "1"))
        self.assertEqual(body.decode(),
                         '<X_GET_SUBSCRIBED_CHANNELS_RESPONSE result="failure" docver="1.0">'
                         '<CH FCHID="5" PW="a&amp;b"/><X/></X_GET_SUBSCRIBED_CHANNELS_RESPONSE>')

    def test_peer_answers(self):
        cases = [
            ("two peers", BASE_SCENARIO["peers"],
             '<X_GET_PEER_SERVICE_LIST_RESPONSE result="success">'
             '<PEER_SERVICE peer_service_id="1"><IP>167772161</IP><PORT>8080</PORT></PEER_SERVICE>'
             '<PEER_SERVICE peer_service_id="2"><IP>167772162</IP><PORT>443</PORT></PEER_SERVICE>'
             '</X_GET_PEER_SERVICE_LIST_RESPONSE>'),
            ("no port, ip 0", {"list": [{"ip": 0, "port": None, "id": 9}]},
             '<X_GET_PEER_SERVICE_LIST_RESPONSE result="success">'
             '<PEER_SERVICE peer_service_id="9"><IP>0</IP></PEER_SERVICE>'
             '</X_GET_PEER_SERVICE_LIST_RESPONSE>'),
            ("no ip, other root", {"root": "X_GET_PEER_LIST_RESPONSE",
                                   "list": [{"ip": None, "port": 1}]},
             '<X_GET_PEER_LIST_RESPONSE result="success">'
             '<PEER_SERVICE peer_service_id="1"><PORT>1</PORT></PEER_SERVICE>'
             '</X_GET_PEER_LIST_RESPONSE>'),
        ]
        for name, peers, expect in cases:
            with self.subTest(name):
                self.use({"peers": peers})
                _, _, body = self.fake.post("/list/all", list_body(PEERS_REQ))
                self.assertEqual(body.decode(), expect)

    # ------------------------------------------------------------- faults
    def test_route_faults(self):
        good = list_body(STATIC_REQ % "2007-06-10 08:18:36")
        self.use(dict(BASE_SCENARIO, static=dict(BASE_SCENARIO["static"], fault="close")))
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.fake.post("/list/all", good)
        self.assertEqual(self.fake.last()["outcome"], "closed")

        self.use(dict(BASE_SCENARIO, static=dict(BASE_SCENARIO["static"], fault="silent")))
        with self.assertRaises(socket.timeout):
            self.fake.post("/list/all", good, timeout=0.5)
        entry = self.fake.wait_for(lambda: [e for e in self.fake.log() if e["outcome"] == "silent"])
        self.assertEqual(entry[0]["route"], "static")

        # A 404 alone keeps the answer, so a client that ignores the status
        # would apply it; body_text makes it look like an error page.
        self.use(dict(BASE_SCENARIO, static=dict(BASE_SCENARIO["static"], status=404)))
        status, _, body = self.fake.post("/list/all", good)
        self.assertEqual(status, 404)
        self.assertIn(b'type="full"', body)
        self.use(dict(BASE_SCENARIO, static=dict(BASE_SCENARIO["static"], status=404,
                                                 body_text="gone")))
        self.assertEqual(self.fake.post("/list/all", good)[::2], (404, b"gone"))

        self.use(dict(BASE_SCENARIO, static=dict(BASE_SCENARIO["static"], gzip=True)))
        status, headers, body = self.fake.post("/list/all", good)
        self.assertEqual(headers["content-encoding"], "gzip")
        self.assertIn(b'type="full"', gzip.decompress(body))

    def test_oversize_answers_keep_a_valid_start(self):
        cases = [
            ("locator", "/svc/sl", locator_body(), True, 524288 + 4096),
            ("static", "/list/all", list_body(STATIC_REQ % "2007-06-10 08:18:36"), True,
             524288 + 4096),
            ("dynamic", "/list/live", list_body(DYNAMIC_REQ), 524288, 524288),
            ("peers", "/list/all", list_body(PEERS_REQ), 600000, 600000),
        ]
        for route, path, body, knob, size in cases:
            with self.subTest(route):
                sec = dict(BASE_SCENARIO.get(route, {}))
                sec["oversize"] = knob
                self.use(dict(BASE_SCENARIO, **{route: sec}))
                status, _, answer = self.fake.post(path, body)
                self.assertEqual((status, len(answer)), (200, size))
                if route == "locator":
                    self.assertIn("X_GET_SERVICE_LOCATION_RESPONSE", decipher_answer(answer))
                elif route == "dynamic":
                    self.assertEqual(answer[:4], b"\x03" + struct.pack(">I", size)[1:])
                    self.assertEqual(answer[8:14], struct.pack(">IBB", 0x12345, 5, 1))
                    self.assertEqual(set(answer[14:]), {0})
                else:
                    self.assertTrue(answer.rstrip(b" ").endswith(b"_RESPONSE>"))

    def test_gzip_oversize_decodes_over_the_limit(self):
        sec = dict(BASE_SCENARIO["peers"], gzip=True, oversize=True)
        self.use(dict(BASE_SCENARIO, peers=sec))
        _, headers, body = self.fake.post("/list/all", list_body(PEERS_REQ))
        self.assertLess(len(body), 524288)
        self.assertEqual(len(gzip.decompress(body)), 524288 + 4096)

    def test_port_faults_leave_the_other_port_alone(self):
        good = list_body(PEERS_REQ)
        for fault in ("close", "silent"):
            with self.subTest(fault=fault):
                self.fake.control("POST", "/__fake/reset")
                self.use(dict(BASE_SCENARIO, ports={"https": {"accept_fault": fault}}))
                with self.assertRaises((ConnectionResetError, ssl.SSLError, socket.timeout,
                                        http.client.RemoteDisconnected, OSError)):
                    self.fake.post("/list/all", good, tls=True, timeout=0.5)
                self.assertEqual(self.fake.post("/list/all", good)[0], 200)
                c = self.fake.counters()
                self.assertEqual(c["by_port"], {"https": 1, "http": 1})
                self.assertEqual(c["by_outcome"]["accept-" + fault], 1)

        self.use(dict(BASE_SCENARIO, ports={"http": {"status": 404, "body_text": "nope"}}))
        self.assertEqual(self.fake.post("/list/all", good)[::2], (404, b"nope"))
        status, _, body = self.fake.post("/list/all", good, tls=True)
        self.assertEqual(status, 200)
        self.assertIn(b"X_GET_PEER_SERVICE_LIST_RESPONSE", body)

    def test_https_serves_the_same_routes(self):
        status, _, body = self.fake.post("/svc/sl", locator_body(), tls=True)
        self.assertEqual(status, 200)
        self.assertIn("X_GET_SERVICE_LOCATION_RESPONSE", decipher_answer(body))
        self.assertEqual(self.fake.last()["scheme"], "https")

    def test_turns_answer_in_order_and_repeat_the_last(self):
        self.use({"dynamic": {"records": [], "turns": [{"fault": "close"}, {"status": 404}, {}]}})
        got = []
        for _ in range(4):
            try:
                got.append(self.fake.post("/list/live", list_body(DYNAMIC_REQ))[0])
            except (http.client.RemoteDisconnected, ConnectionResetError):
                got.append("closed")
        self.assertEqual(got, ["closed", 404, 200, 200])
        self.assertEqual([e["answer"]["label"] for e in self.fake.log()],
                         ["dynamic#0", "dynamic#1", "dynamic#2", "dynamic#2"])

    def test_delay_and_dribble_still_deliver_the_whole_answer(self):
        expect = self.fake.post("/list/all", list_body(PEERS_REQ))[2]
        cases = [("delay", {"delay_ms": 300}), ("dribble", {"dribble": {"bytes": 64, "ms": 5}})]
        for name, knob in cases:
            with self.subTest(name):
                self.use(dict(BASE_SCENARIO, peers=dict(BASE_SCENARIO["peers"], **knob)))
                status, _, body = self.fake.post("/list/all", list_body(PEERS_REQ))
                self.assertEqual((status, body), (200, expect))

    def test_strict_mode_refuses_faulty_requests(self):
        self.use(dict(BASE_SCENARIO, strict=True))
        status, _, body = self.fake.post("/list/all", ("xmltext=" + PEERS_REQ).encode())
        self.assertEqual(status, 400)
        self.assertIn(b"form encoding", body)
        self.assertEqual(self.fake.post("/list/all", list_body(PEERS_REQ))[0], 200)

    def test_unusable_scenario_answers_500_and_says_why(self):
        self.use({"dynamic": {"records": [["not a number", 1, 1]]}})
        status, _, body = self.fake.post("/list/live", list_body(DYNAMIC_REQ))
        self.assertEqual(status, 500)
        self.assertIn(b"scenario error", body)
        self.assertEqual(self.fake.last()["answer"]["label"], "fake-error")

    def test_missing_gzip_acceptance_is_reported(self):
        self.fake.post("/list/all", list_body(PEERS_REQ), headers={"Accept-Encoding": "identity"})
        self.assertIn("request does not accept gzip", self.fake.last()["problems"])

    def test_log_file_and_counters(self):
        self.fake.post("/list/all", list_body(PEERS_REQ))
        self.fake.post("/list/live", list_body(DYNAMIC_REQ))
        self.fake.post("/nowhere", b"x")
        c = self.fake.counters()
        self.assertEqual(c["requests"], 3)
        self.assertEqual(c["by_route"], {"peers": 1, "dynamic": 1, "unknown": 1})
        with open(self.fake.log_path) as f:
            last = [json.loads(line) for line in f][-3:]
        self.assertEqual([e["route"] for e in last], ["peers", "dynamic", "unknown"])
        self.assertEqual(last[2]["answer"]["status"], 404)
        self.assertEqual(last[0]["headers"]["user-agent"], "QEB Player 1.0.3")
        self.assertEqual(last[0]["port"], self.fake.http)


# ------------------------------------------------------------- accounts
KEY_N = "69437FF37CEDD4AA711CF74FDA65956F284CA7DFD65875C98BAECBE7C97DAB42"
LOGIN_SEP = "\t" * 6 + "  "
ACCOUNT_SEP = "\t" * 8 + "   "
PASSWORD = 'a&<"+%b'


def xml_escaped(value):
    return (value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def login_value(value):
    """A sign-in value as the client sends it: XML-escaped, then the three
    characters form decoding would change percent-escaped."""
    return xml_escaped(value).replace("%", "%25").replace("+", "%2B").replace("&", "%26")


def login_body(user, password, aff=1200, sep=LOGIN_SEP,
               opening='<X_RD_LOGIN event="rdLoginRequest" docver="2.0">', tail=""):
    return ("xmltext=" + opening + sep + "<USERNAME>%s</USERNAME><PASSWORD>%s</PASSWORD>"
            "<AFF>%s</AFF></X_RD_LOGIN>" % (login_value(user), login_value(password), aff)
            + tail).encode("utf-8")


def account_text(opening, root, values, sep=ACCOUNT_SEP):
    parts = [opening] + ["<%s>%s</%s>" % (k, xml_escaped(v), k) for k, v in values] + \
            ["</%s>" % root]
    return sep.join(parts)


def account_body(text, key=KEY_N, upper=True):
    h = openssl_enc(text.encode("utf-8"), key).hex()
    return ("xmltext=" + (h.upper() if upper else h)).encode()


FIND_PLAN = ('<X_SSB_FIND_PLAN event="findPlan" docver="1.0" affid="1200">', "X_SSB_FIND_PLAN",
             [("ITEM_CODE", "CH"), ("ITEM_ID", "73728"), ("MODE", "1")])
CHECK = ('<X_SSB_CHECK event="check" docver="1.0" affid="1200">', "X_SSB_CHECK",
         [("USER_ID", "1AB"), ("ITEM_CODE", "CH"), ("ITEM_ID", "73728")])
GET_CC = ('<X_GET_CC event="getCc" docver="1.0" affid="1200">', "X_GET_CC", [("USER_ID", "1AB")])
CREATE = ('<X_CREATE_ACCOUNT event="createAccount">', "X_CREATE_ACCOUNT",
          [("USERNAME", "al@example.org"), ("NICKNAME", 'Al "the" <best>'), ("PASSWORD", PASSWORD),
           ("GENDER", "1"), ("YEAR_OF_BIRTH", "1970"), ("RECEIVE_MAIL", "FALSE")])
REGISTER = ('<X_REGISTER_CC event="registerCc" docver="1.0" affid="1200">', "X_REGISTER_CC",
            [("USER_ID", "1AB"), ("FIRST_NAME", "Al"), ("LAST_NAME", "O'Neil & Sons"),
             ("CARD_TYPE", "VISA"), ("CARD_NUM", "4111111111111111"), ("EXP_YYYY", "2030"),
             ("EXP_MM", "07"), ("CVV", "123"), ("ADDRESS", "1 <Main> St"), ("COUNTRY", "US"),
             ("CITY", "Town"), ("STATE", "CA"), ("ZIPCODE", "90000"), ("PHONE", "")])
SUBSCRIBE = ('<X_SSB_SUBSCRIBE event="subscribe" docver="1.0" affid="1200">', "X_SSB_SUBSCRIBE",
             [("USER_ID", "1AB"), ("ASSET_ID", "A1"), ("PLAN_ID", "P1")])
ALL_ACCOUNT_REQUESTS = [FIND_PLAN, CHECK, GET_CC, CREATE, REGISTER, SUBSCRIBE]

ACCOUNT_SCENARIO = {
    "users": {"accounts": {
        "al": {"password": PASSWORD, "USERID": "1AB", "ALIAS": "Al & co", "TOKEN": "tok",
               "PVR": "T", "U1": 3, "U2": 1, "T": "t-text"},
        "bo": {"password": "pw", "USERID": "12x"}}},
    "transfer": {
        "X_SSB_FIND_PLAN": {"MODE": 1, "ASSETS": [
            {"id": "A1", "NAME": "Sports", "DESC": "All & more",
             "ITEMS": [{"ITEM_CODE": "CH", "ITEM_ID": "18", "NAME": "One"},
                       {"ITEM_CODE": "FE", "ITEM_ID": "3"}],
             "PLANS": [{"id": "P1", "NAME": "Monthly", "ST": "", "ET": "", "D": "1", "DU": 2,
                        "DP": "$9.99", "P": 1, "PD": "7", "PDU": 4, "PDP": "0", "AR": 1}]},
            {"id": "A2", "NAME": "Empty"}]},
        "X_SSB_CHECK": {"USER_ASSET": {"ASSET_ID": "A1", "PLAN_ID": "P1",
                                       "PLAN_ST": "2010-07-01"}},
        "X_GET_CC": {"CC_NUM": "************1111"},
        "X_REGISTER_CC": {"result": "failure",
                          "ERRORS": [12, {"id": 13, "text": "Card & CVV"}, {"text": "no id"}]},
    },
}

SIGN_IN_OK = ('<X_RD_LOGIN_RESPONSE result="success"><USERID>1AB</USERID>'
              '<ALIAS>Al &amp; co</ALIAS><TOKEN>tok</TOKEN><PVR>T</PVR><U1>3</U1><U2>1</U2>'
              '<T>t-text</T></X_RD_LOGIN_RESPONSE>')
SIGN_IN_REFUSED = ('<X_RD_LOGIN_RESPONSE result="failure">'
                   '<MESSAGE>Invalid user name or password</MESSAGE></X_RD_LOGIN_RESPONSE>')


class AccountRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProcess(ACCOUNT_SCENARIO)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.use(ACCOUNT_SCENARIO)
        self.fake.control("POST", "/__fake/reset")

    def use(self, scenario):
        self.assertEqual(self.fake.control("POST", "/__fake/scenario", json.dumps(scenario))[0], 200)

    def sign_in(self, body):
        return self.fake.post("/users", body, tls=True)

    def transfer(self, body):
        return self.fake.post("/svc/ssb/TransferServlet", body, tls=True)

    # ------------------------------------------------------------ sign-in
    def test_sign_in_answers_by_name_and_password(self):
        cases = [
            ("right password", "al", PASSWORD, SIGN_IN_OK, "users:success"),
            ("wrong password", "al", PASSWORD + "x", SIGN_IN_REFUSED, "users:failure"),
            ("unknown name", "cy", PASSWORD, SIGN_IN_REFUSED, "users:failure"),
            ("name is case-sensitive", "AL", PASSWORD, SIGN_IN_REFUSED, "users:failure"),
            ("other account", "bo", "pw",
             '<X_RD_LOGIN_RESPONSE result="success"><USERID>12x</USERID></X_RD_LOGIN_RESPONSE>',
             "users:success"),
        ]
        for name, user, password, expect, label in cases:
            with self.subTest(name):
                status, headers, body = self.sign_in(login_body(user, password, aff=77))
                self.assertEqual((status, body.decode()), (200, expect))
                entry = self.fake.last()
                self.assertEqual(entry["route"], "users")
                self.assertEqual(entry["scheme"], "https")
                self.assertEqual(entry["problems"], [])
                self.assertEqual(entry["answer"]["label"], label)
                req = entry["request"]
                self.assertEqual((req["username"], req["password"], req["aff"]),
                                 (user, password, 77))

    def test_signed_password_arrives_escaped_and_decodes_back(self):
        self.sign_in(login_body("al", PASSWORD))
        entry = self.fake.last()
        self.assertIn("<PASSWORD>a%26amp;%26lt;%26quot;%2B%25b</PASSWORD>", entry["body"])
        self.assertIn("<PASSWORD>a&amp;&lt;&quot;+%b</PASSWORD>", entry["request"]["xml"])
        self.assertEqual(entry["request"]["password"], PASSWORD)

    def test_sign_in_layout_faults_are_reported(self):
        cases = [
            ("five tabs", login_body("al", "pw", sep="\t" * 5 + "  "), "expected layout"),
            ("one blank", login_body("al", "pw", sep="\t" * 6 + " "), "expected layout"),
            ("attribute order", login_body(
                "al", "pw", opening='<X_RD_LOGIN docver="2.0" event="rdLoginRequest">'),
             "expected layout"),
            ("AFF not a number", login_body("al", "pw", aff="x1"), "expected layout"),
            ("text after the root", login_body("al", "pw", tail="\n"), "expected layout"),
            ("over 499 characters", login_body("u" * 420, "pw"), "above 499"),
            ("raw ampersand", login_body("al", "pw").replace(b"pw", b"p&w"),
             "expected only xmltext"),
            ("raw plus", login_body("al", "pw").replace(b"pw", b"p+w"), "escapes differ"),
            ("other escape", login_body("al", "pw").replace(b"pw", b"p%3Cw"), "escapes differ"),
            ("empty password", login_body("al", ""), "empty user name or password"),
            ("no xmltext", login_body("al", "pw")[len("xmltext="):], "xmltext="),
        ]
        for name, body, problem in cases:
            with self.subTest(name):
                self.assertEqual(self.sign_in(body)[0], 200)
                problems = self.fake.last()["problems"]
                self.assertTrue(any(problem in p for p in problems), problems)
        # Exactly at the limit is fine.
        body = login_body("u" * (499 - len(login_body("", "pw"))), "pw")
        self.assertEqual(len(body), 499)
        self.sign_in(body)
        self.assertEqual(self.fake.last()["problems"], [])

    def test_sign_in_answer_knobs(self):
        good = login_body("al", PASSWORD)
        bad = login_body("al", "nope")
        cases = [
            ("refusal without message", {"message": None}, bad,
             '<X_RD_LOGIN_RESPONSE result="failure"></X_RD_LOGIN_RESPONSE>'),
            ("other message", {"message": "Locked"}, bad,
             '<X_RD_LOGIN_RESPONSE result="failure"><MESSAGE>Locked</MESSAGE></X_RD_LOGIN_RESPONSE>'),
            ("no result", {"result": None, "accounts": ACCOUNT_SCENARIO["users"]["accounts"]}, good,
             SIGN_IN_OK.replace(' result="success"', "")),
            ("other result", {"result": "maybe"}, bad,
             SIGN_IN_REFUSED.replace('"failure"', '"maybe"')),
            ("other root", {"root": "X_LOGIN_RESPONSE"}, bad,
             SIGN_IN_REFUSED.replace("X_RD_LOGIN_RESPONSE", "X_LOGIN_RESPONSE")),
            ("scripted fields for anyone", {"result": "success", "fields": {
                "USERID": "8000000000000000", "ALIAS": None, "U2": {"text": "5", "x": "y"}}}, bad,
             '<X_RD_LOGIN_RESPONSE result="success"><USERID>8000000000000000</USERID><ALIAS/>'
             '<U2 x="y">5</U2></X_RD_LOGIN_RESPONSE>'),
            ("prefix and extra", {"prefix": "<?xml version=\"1.0\"?>", "extra_xml": "<ODD/>"}, bad,
             '<?xml version="1.0"?>' + SIGN_IN_REFUSED.replace("</X_RD", "<ODD/></X_RD")),
            ("raw answer", {"xml": "not xml"}, good, "not xml"),
        ]
        for name, users, body, expect in cases:
            with self.subTest(name):
                self.use({"users": users})
                self.assertEqual(self.sign_in(body)[::2], (200, expect.encode()))

    def test_sign_in_turns_and_path(self):
        users = dict(ACCOUNT_SCENARIO["users"], turns=[{"fault": "close"}, {"status": 503}, {}])
        self.use({"users": users, "paths": {"users": "/u2"}})
        got = []
        for _ in range(4):
            try:
                got.append(self.fake.post("/u2", login_body("al", PASSWORD), tls=True)[::2])
            except (http.client.RemoteDisconnected, ConnectionResetError):
                got.append("closed")
        self.assertEqual(got, ["closed", (503, SIGN_IN_OK.encode()), (200, SIGN_IN_OK.encode()),
                               (200, SIGN_IN_OK.encode())])
        self.assertEqual([e["answer"]["label"] for e in self.fake.log()],
                         ["users:success#0", "users:success#1", "users:success#2",
                          "users:success#2"])
        self.assertEqual(self.sign_in(login_body("al", PASSWORD))[0], 404)

    # --------------------------------------------------- account requests
    def test_account_requests_decipher_and_parse(self):
        for opening, root, values in ALL_ACCOUNT_REQUESTS:
            with self.subTest(root):
                text = account_text(opening, root, values)
                status, _, body = self.transfer(account_body(text))
                self.assertEqual(status, 200)
                self.assertTrue(body.decode().startswith("<%s_RESPONSE result=" % root), body)
                entry = self.fake.last()
                self.assertEqual(entry["route"], "transfer")
                self.assertEqual(entry["problems"], [])
                req = entry["request"]
                self.assertEqual(req["root"], root)
                self.assertEqual(req["xml"], text)
                self.assertEqual(req["fields"], dict(values))
                self.assertEqual(req.get("affid"), None if root == "X_CREATE_ACCOUNT" else 1200)
                self.assertEqual(openssl_enc(bytes.fromhex(req["hex"]), KEY_N, decrypt=True)
                                 .decode(), text)

    def test_account_request_faults_are_reported(self):
        opening, root, values = SUBSCRIBE
        good = account_text(opening, root, values)
        cases = [
            ("lower-case hex", account_body(good, upper=False), "not upper-case", 200),
            ("other key", account_body(good, key=OTHER_KEY), "cannot decipher", 400),
            ("part of a block", b"xmltext=" + account_body(good)[8:-2], "cannot decipher", 400),
            ("not hex", b"xmltext=" + account_body(good)[8:].replace(b"A", b"G"), "not hex", 400),
            ("seven tabs", account_body(account_text(opening, root, values,
                                                     sep="\t" * 7 + "   ")),
             "expected layout", 200),
            ("terminator", account_body(good + "\0"), "terminator", 200),
            ("empty plan id", account_body(account_text(opening, root, values[:2] +
                                                        [("PLAN_ID", "")])),
             "empty PLAN_ID", 200),
            ("element order", account_body(account_text(opening, root, values[::-1])),
             "expected layout", 200),
            ("raw ampersand", account_body(good.replace("A1", "A&1")), "not well-formed", 200),
            ("create account with affid", account_body(account_text(
                '<X_CREATE_ACCOUNT event="createAccount" docver="1.0" affid="1200">',
                "X_CREATE_ACCOUNT", CREATE[2])), "expected layout", 200),
            ("check attribute order", account_body(account_text(
                '<X_SSB_CHECK docver="1.0" event="check" affid="1200">', "X_SSB_CHECK",
                CHECK[2])), "expected layout", 200),
            ("find plan mode", account_body(account_text(FIND_PLAN[0], FIND_PLAN[1], [
                ("ITEM_CODE", "CH"), ("ITEM_ID", "73728"), ("MODE", "2")])), "MODE holds", 200),
            ("receive mail", account_body(account_text(CREATE[0], CREATE[1], CREATE[2][:5] + [
                ("RECEIVE_MAIL", "1")])), "RECEIVE_MAIL", 200),
            ("unknown root", account_body("<X_SSB_REFUND/>"), "unknown request root", 400),
        ]
        for name, body, problem, status in cases:
            with self.subTest(name):
                self.assertEqual(self.transfer(body)[0], status)
                problems = self.fake.last()["problems"]
                self.assertTrue(any(problem in p for p in problems), problems)

    def test_account_answers_by_root(self):
        cases = [
            (FIND_PLAN,
             '<X_SSB_FIND_PLAN_RESPONSE result="success"><MODE>1</MODE><ASSETS>'
             '<ASSET id="A1"><NAME>Sports</NAME><DESC>All &amp; more</DESC><ITEMS>'
             '<ITEM><ITEM_CODE>CH</ITEM_CODE><ITEM_ID>18</ITEM_ID><NAME>One</NAME></ITEM>'
             '<ITEM><ITEM_CODE>FE</ITEM_CODE><ITEM_ID>3</ITEM_ID></ITEM></ITEMS><PLANS>'
             '<PLAN id="P1"><NAME>Monthly</NAME><ST></ST><ET></ET><D>1</D><DU>2</DU>'
             '<DP>$9.99</DP><P>1</P><PD>7</PD><PDU>4</PDU><PDP>0</PDP><AR>1</AR></PLAN>'
             '</PLANS></ASSET><ASSET id="A2"><NAME>Empty</NAME></ASSET></ASSETS>'
             '</X_SSB_FIND_PLAN_RESPONSE>'),
            (CHECK,
             '<X_SSB_CHECK_RESPONSE result="success"><USER_ASSET><ASSET_ID>A1</ASSET_ID>'
             '<PLAN_ID>P1</PLAN_ID><PLAN_ST>2010-07-01</PLAN_ST></USER_ASSET>'
             '</X_SSB_CHECK_RESPONSE>'),
            (GET_CC,
             '<X_GET_CC_RESPONSE result="success"><CC_NUM>************1111</CC_NUM>'
             '</X_GET_CC_RESPONSE>'),
            (REGISTER,
             '<X_REGISTER_CC_RESPONSE result="failure"><ERRORS><ERROR id="12"/>'
             '<ERROR id="13">Card &amp; CVV</ERROR><ERROR>no id</ERROR></ERRORS>'
             '</X_REGISTER_CC_RESPONSE>'),
            (SUBSCRIBE, '<X_SSB_SUBSCRIBE_RESPONSE result="success"></X_SSB_SUBSCRIBE_RESPONSE>'),
        ]
        for (opening, root, values), expect in cases:
            with self.subTest(root):
                status, _, body = self.transfer(account_body(account_text(opening, root, values)))
                self.assertEqual((status, body.decode()), (200, expect))
                self.assertEqual(self.fake.last()["answer_xml"], expect)

    def test_account_answer_overrides_and_turns(self):
        self.use({"transfer": {
            "root": "X_ANY_RESPONSE",
            "X_GET_CC": {"turns": [{"fault": "close"}, {"result": "failure",
                                                        "ERRORS": [{"id": "7"}]}, {}]},
            "X_SSB_SUBSCRIBE": {"xml": "<broken"},
            "X_SSB_CHECK": {"root": "X_GET_CC_RESPONSE"}}})
        cc = account_body(account_text(*GET_CC))
        got = []
        for body in (cc, account_body(account_text(*SUBSCRIBE)), cc,
                     account_body(account_text(*CHECK)), cc):
            try:
                got.append(self.transfer(body)[2].decode())
            except (http.client.RemoteDisconnected, ConnectionResetError):
                got.append("closed")
        self.assertEqual(got, [
            "closed", "<broken",
            '<X_ANY_RESPONSE result="failure"><ERRORS><ERROR id="7"/></ERRORS></X_ANY_RESPONSE>',
            '<X_GET_CC_RESPONSE result="success"></X_GET_CC_RESPONSE>',
            '<X_ANY_RESPONSE result="success"></X_ANY_RESPONSE>'])
        self.assertEqual([e["answer"]["label"] for e in self.fake.log()],
                         ["transfer:X_GET_CC#0", "transfer:X_SSB_SUBSCRIBE",
                          "transfer:X_GET_CC#1", "transfer:X_SSB_CHECK", "transfer:X_GET_CC#2"])

    def test_account_key_is_a_setting(self):
        other = FakeProcess(ACCOUNT_SCENARIO, extra=["--key-n", OTHER_KEY])
        try:
            status, _, body = other.post("/svc/ssb/TransferServlet",
                                         account_body(account_text(*GET_CC), key=OTHER_KEY))
            self.assertEqual((status, other.last()["problems"]), (200, []))
            self.assertIn(b"<CC_NUM>", body)
            other.post("/svc/ssb/TransferServlet", account_body(account_text(*GET_CC)))
            self.assertTrue(any("cannot decipher" in p for p in other.last()["problems"]))
        finally:
            other.stop()


class ProcessTest(unittest.TestCase):
    def test_sighup_rereads_the_scenario(self):
        fake = FakeProcess({"peers": {"list": [{"ip": "1.2.3.4", "port": 1}]}})
        try:
            _, _, body = fake.post("/list/all", list_body(PEERS_REQ))
            self.assertIn(b"<IP>16909060</IP>", body)
            fake.write_scenario({"peers": {"list": [{"ip": "1.2.3.5", "port": 1}]}})
            fake.proc.send_signal(signal.SIGHUP)
            fake.wait_for(lambda: b"<IP>16909061</IP>" in fake.post("/list/all",
                                                                     list_body(PEERS_REQ))[2])
            fake.write_scenario({"peers": {"list": [{"ip": "1.2.3.6", "port": 1}]}})
            self.assertEqual(fake.control("POST", "/__fake/reload")[0], 200)
            self.assertIn(b"<IP>16909062</IP>", fake.post("/list/all", list_body(PEERS_REQ))[2])
        finally:
            fake.stop()

    def test_instances_on_distinct_loopback_addresses_share_a_port_number(self):
        a = FakeProcess({"peers": {"list": [{"ip": "1.1.1.1", "port": 1}]}}, host="127.0.0.2")
        try:
            b = FakeProcess({"peers": {"list": [{"ip": "2.2.2.2", "port": 1}]}}, host="127.0.0.3",
                            extra=["--http-port", str(a.http)])
            try:
                self.assertEqual(a.http, b.http)
                self.assertIn(b"<IP>16843009</IP>", a.post("/list/all", list_body(PEERS_REQ))[2])
                self.assertIn(b"<IP>33686018</IP>", b.post("/list/all", list_body(PEERS_REQ))[2])
                self.assertEqual(a.last()["address"], "127.0.0.2")
            finally:
                b.stop()
        finally:
            a.stop()

    def test_refuses_addresses_outside_loopback(self):
        r = subprocess.run(["/usr/bin/python3", FAKE, "--host", "0.0.0.0"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("loopback", r.stderr)
        self.assertEqual(r.stdout, "")

# ------------------------------------------------ file lists, ad lists, files
DOWN_REQ = ('<X_GET_DOWNLOAD_FILE_LIST docver="2.0" timestamp="0"><APP>QEB Player</APP>'
            '<APPVER>1.0.3</APPVER><LOCALE><COUNTRY>US</COUNTRY></LOCALE><AFF>1200</AFF>'
            '<FILE_TYPE>%s</FILE_TYPE><IP_ADDR></IP_ADDR><USER_PROFILE_CODE></USER_PROFILE_CODE>'
            '</X_GET_DOWNLOAD_FILE_LIST>')
AD_VERSION_REQ = ('<X_GET_AD_VERSION_LIST docver="1.2" version="1970-01-01 00:00:00"> <APP>QEB Player</APP> '
                  '<APPVER>1.0.3</APPVER> <LOCALE> <COUNTRY>US</COUNTRY> <S></S> <C></C> </LOCALE> '
                  '<AFF>1200</AFF> </X_GET_AD_VERSION_LIST>')
AD_INFO_REQ = '<X_GET_AD_INFO_LIST docver="1.2"> <AFF>1200</AFF>%s</X_GET_AD_INFO_LIST>'
TMP_INFO_REQ = '<X_GET_AD_TMP_INFO_LIST docver="1.2"> <AFF>1200</AFF>%s</X_GET_AD_TMP_INFO_LIST>'

FILES_SCENARIO = {
    "down": {"lists": {"CHANNEL_LOGO": {"timestamp": 7, "R": 60, "nf": [[20, 21]], "files": [
        {"name": "a&b.png", "urls": ["/files/a.png"], "chids": [1, 2], "version": 3, "checksum": "auto"},
        {"name": "w.png", "urls": ["/files/a.png"], "checksum": "wrong"}]}}},
    "ad_versions": {"version": "2026-12-01 00:00:00", "R": 30, "ads": [[1, 2], [3, 4]]},
    "ad_info": {"ads": {"1": {"FV": 1, "S": "auto", "FT": "mp4", "C": "auto", "RL": ["/files/a.png"],
                              "L": ["2020-01-01 00:00:00", "2030-01-01 00:00:00"], "omit": ["FT"]},
                        "3": {"FV": 2}}},
    "tmp_info": {"templates": {"7": {"U": "/files/t.adt", "V": 3, "C": "wrong"}}},
    "files": {"/files/a.png": {"size": 3000, "seed": 9}, "/files/t.adt": {"text": "<p/>"},
              "/files/stall": {"size": 4000, "stall": True}},
}


def parse(body):
    import xml.etree.ElementTree as ET
    return ET.fromstring(body)


class FileListFakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProcess(FILES_SCENARIO)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def get(self, path, timeout=10):
        conn = http.client.HTTPConnection(self.fake.host, self.fake.http, timeout=timeout)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def sha512(self, data):
        out = subprocess.run(["openssl", "dgst", "-sha512", "-r"], input=data, stdout=subprocess.PIPE,
                             check=True).stdout
        return out.split()[0].decode().upper()

    def test_file_list_with_digests_that_openssl_agrees_with(self):
        status, _, body = self.fake.post("/dl/TransferServlet", list_body(DOWN_REQ % "CHANNEL_LOGO"))
        self.assertEqual(status, 200)
        entry = self.fake.last()
        self.assertEqual((entry["route"], entry["problems"], entry["request"]["file_type"]),
                         ("down", [], "CHANNEL_LOGO"))
        root = parse(body)
        self.assertEqual((root.tag, root.get("result"), root.get("timestamp")),
                         ("X_GET_DOWNLOAD_FILE_LIST_RESPONSE", "Success", "7"))
        files = root.find("FILES")
        self.assertEqual(files.get("type"), "CHANNEL_LOGO")
        f = files.findall("F")
        self.assertEqual(f[0].get("name"), "a&b.png")
        self.assertEqual([c.text for c in f[0].findall("CHID")], ["1", "2"])
        served = self.get("/files/a.png")[1]
        self.assertEqual(len(served), 3000)
        self.assertEqual(f[0].find("Checksum").text, self.sha512(served))
        self.assertNotEqual(f[1].find("Checksum").text, self.sha512(served))
        self.assertIsNone(f[1].find("V"))
        self.assertEqual([c.text for c in files.find("NF")], ["20", "21"])
        # A type without a list: an empty FILES with time stamp 0.
        empty = parse(self.fake.post("/dl/TransferServlet", list_body(DOWN_REQ % "OTHER"))[2])
        self.assertEqual((empty.get("timestamp"), len(empty.find("FILES"))), ("0", 0))

    def test_request_layouts_are_checked(self):
        self.fake.post("/dl/TransferServlet", list_body((DOWN_REQ % "OTHER").replace('"2.0"', '"2.1"')))
        self.assertIn("download-file-list request does not match its layout", self.fake.last()["problems"])
        self.fake.post("/dl/co/TransferServlet", list_body(AD_VERSION_REQ.replace("> <APP>", "><APP>")))
        self.assertIn("X_GET_AD_VERSION_LIST request does not match its layout", self.fake.last()["problems"])
        status = self.fake.post("/dl/co/TransferServlet", list_body("<X_OTHER/>"))[0]
        self.assertEqual((status, self.fake.last()["route"]), (400, "ad"))

    def test_ad_lists(self):
        root = parse(self.fake.post("/dl/co/TransferServlet", list_body(AD_VERSION_REQ))[2])
        self.assertEqual(self.fake.last()["problems"], [])
        self.assertEqual((root.get("version"), root.get("type"), root.find("R").text),
                         ("2026-12-01 00:00:00", "FULL", "30"))
        self.assertEqual([(a.get("ID"), a.get("V")) for a in root.findall("AD")], [("1", "2"), ("3", "4")])
        req = AD_INFO_REQ % '<AD ID="3" V="0" /><AD ID="9" V="0" /><AD ID="1" V="0" />'
        root = parse(self.fake.post("/dl/co/TransferServlet", list_body(req))[2])
        entry = self.fake.last()
        self.assertEqual((entry["route"], entry["problems"], entry["request"]["ids"]), ("ad_info", [], [3, 9, 1]))
        ads = root.findall("AD")
        self.assertEqual([a.get("ID") for a in ads], ["3", "1"])  # requested order, unknown ids left out
        self.assertIsNone(ads[1].find("FT"))
        self.assertEqual(ads[1].find("S").text, "3000")
        self.assertEqual(ads[1].find("C").text, self.sha512(self.get("/files/a.png")[1]))
        self.assertEqual(ads[1].find("L").get("end"), "2030-01-01 00:00:00")
        req = TMP_INFO_REQ % '<AD_TMP ID="7" version="3"/>'
        root = parse(self.fake.post("/dl/co/TransferServlet", list_body(req))[2])
        self.assertEqual(self.fake.last()["request"]["versions"], [[7, 3]])
        t = root.find("AD_TMP")
        self.assertTrue(t.find("U").text.endswith("/files/t.adt"))
        self.assertNotEqual(t.find("C").text, self.sha512(b"<p/>"))

    def test_file_route_bytes_missing_and_stalled(self):
        self.assertEqual(self.get("/files/t.adt"), (200, b"<p/>"))
        self.assertEqual(self.get("/files/none")[0], 404)
        sock = socket.create_connection((self.fake.host, self.fake.http), timeout=5)
        try:
            sock.sendall(b"GET /files/stall HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            sock.settimeout(1.0)
            try:
                while True:
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    got += piece
            except socket.timeout:
                pass
            head, _, body = got.partition(b"\r\n\r\n")
            self.assertIn(b"Content-Length: 4000", head)
            self.assertEqual(len(body), 2000)  # half, then nothing
        finally:
            sock.close()
        self.fake.wait_for(lambda: any(e.get("outcome") == "stalled" for e in self.fake.log()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
