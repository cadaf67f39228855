#!/usr/bin/python3
"""Self-test of service_fake.py: every route, answer knob and fault mode,
driven from outside with http.client, ssl and the openssl command, so that
the fake is checked by tools that share nothing with it."""

import gzip
import http.client
import json
import os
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
