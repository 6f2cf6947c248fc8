// An independent multiplex peer on Debian's smux and yamux libraries, for
// interop tests: "server PROTOCOL" accepts one connection on 127.0.0.1 and
// echoes every stream; "client PROTOCOL ADDR" opens three streams to ADDR and
// checks their echo; "report PROTOCOL ADDR HOST:PORT..." prints each stream's
// response. PROTOCOL is smux or yamux.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"os"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

// What the tests use of either library's session.
type session struct {
	accept func() (io.ReadWriteCloser, error)
	open   func() (io.ReadWriteCloser, error)
	close  func() error
}

func yamuxConfig() *yamux.Config {
	c := yamux.DefaultConfig()
	c.AcceptBacklog = 256
	c.EnableKeepAlive = true
	c.KeepAliveInterval = 30 * time.Second
	c.ConnectionWriteTimeout = 10 * time.Second
	c.MaxStreamWindowSize = 262144
	c.LogOutput = io.Discard
	return c
}

func newSession(protocol string, conn io.ReadWriteCloser, client bool) (*session, error) {
	switch protocol {
	case "smux":
		var s *smux.Session
		var err error
		if client {
			s, err = smux.Client(conn, config())
		} else {
			s, err = smux.Server(conn, config())
		}
		if err != nil {
			return nil, err
		}
		return &session{
			accept: func() (io.ReadWriteCloser, error) { return s.AcceptStream() },
			open:   func() (io.ReadWriteCloser, error) { return s.OpenStream() },
			close:  s.Close,
		}, nil
	case "yamux":
		var s *yamux.Session
		var err error
		if client {
			s, err = yamux.Client(conn, yamuxConfig())
		} else {
			s, err = yamux.Server(conn, yamuxConfig())
		}
		if err != nil {
			return nil, err
		}
		return &session{
			accept: func() (io.ReadWriteCloser, error) { return s.AcceptStream() },
			open:   func() (io.ReadWriteCloser, error) { return s.OpenStream() },
			close:  s.Close,
		}, nil
	}
	return nil, fmt.Errorf("unknown protocol %q", protocol)
}

func protocolByte(protocol string) byte {
	if protocol == "yamux" {
		return 1
	}
	return 0
}

func config() *smux.Config {
	c := smux.DefaultConfig()
	c.Version = 1
	c.KeepAliveDisabled = true
	c.MaxFrameSize = 32768
	c.MaxReceiveBuffer = 4194304
	c.MaxStreamBuffer = 65536
	return c
}

func readAddress(r io.Reader) (string, error) {
	var kind [1]byte
	if _, err := io.ReadFull(r, kind[:]); err != nil {
		return "", err
	}
	var host string
	switch kind[0] {
	case 1:
		b := make([]byte, 4)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 4:
		b := make([]byte, 16)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 3:
		var n [1]byte
		if _, err := io.ReadFull(r, n[:]); err != nil {
			return "", err
		}
		b := make([]byte, n[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = string(b)
	default:
		return "", fmt.Errorf("address type %d", kind[0])
	}
	var port [2]byte
	if _, err := io.ReadFull(r, port[:]); err != nil {
		return "", err
	}
	return net.JoinHostPort(host, fmt.Sprint(binary.BigEndian.Uint16(port[:]))), nil
}

func serveStream(s io.ReadWriteCloser) {
	defer s.Close()
	var flags [2]byte
	if _, err := io.ReadFull(s, flags[:]); err != nil {
		return
	}
	dest, err := readAddress(s)
	if err != nil {
		return
	}
	buf := make([]byte, 65536)
	first := true
	for {
		n, err := s.Read(buf)
		if n > 0 {
			out := buf[:n]
			if first {
				// Success goes out with the first data.
				out = append([]byte{0}, out...)
				first = false
			}
			if _, werr := s.Write(out); werr != nil {
				return
			}
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, "stream to", dest, "ended:", err)
			return
		}
	}
}

func server(protocol string) error {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	fmt.Println(l.Addr().(*net.TCPAddr).Port)
	conn, err := l.Accept()
	if err != nil {
		return err
	}
	var req [2]byte
	if _, err := io.ReadFull(conn, req[:]); err != nil {
		return err
	}
	if req[0] != 0 || req[1] != protocolByte(protocol) {
		return fmt.Errorf("connection request %v", req)
	}
	sess, err := newSession(protocol, conn, false)
	if err != nil {
		return err
	}
	for {
		s, err := sess.accept()
		if err != nil {
			return nil
		}
		go serveStream(s)
	}
}

func client(protocol, addr string) error {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		return err
	}
	sess, err := newSession(protocol, &prefixed{Conn: conn, prefix: []byte{0, protocolByte(protocol)}}, true)
	if err != nil {
		return err
	}
	for i := 0; i < 3; i++ {
		s, err := sess.open()
		if err != nil {
			return err
		}
		msg := bytes.Repeat([]byte{byte('a' + i)}, 50000+i)
		req := []byte{0, 0, 3, 9}
		req = append(req, "echo.test"...)
		req = append(req, 0, 7)
		if _, err := s.Write(append(req, msg...)); err != nil {
			return err
		}
		got := make([]byte, 1+len(msg))
		if _, err := io.ReadFull(s, got); err != nil {
			return err
		}
		if got[0] != 0 || !bytes.Equal(got[1:], msg) {
			return fmt.Errorf("stream %d: bad echo", i)
		}
		s.Close()
	}
	sess.close()
	fmt.Println("ok")
	return nil
}

// Opens one stream to each destination (HOST:PORT, a domain) on one
// connection to ADDR, sends a byte and prints, a line per stream, "ok" when
// the server answered success, or "remote error: " and the server's text.
func report(protocol, addr string, destinations []string) error {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		return err
	}
	sess, err := newSession(protocol, &prefixed{Conn: conn, prefix: []byte{0, protocolByte(protocol)}}, true)
	if err != nil {
		return err
	}
	for _, d := range destinations {
		host, portText, err := net.SplitHostPort(d)
		if err != nil {
			return err
		}
		var port uint16
		fmt.Sscan(portText, &port)
		s, err := sess.open()
		if err != nil {
			return err
		}
		req := []byte{0, 0, 3, byte(len(host))}
		req = append(req, host...)
		req = append(req, byte(port>>8), byte(port))
		if _, err := s.Write(append(req, 'x')); err != nil {
			return err
		}
		r := bufio.NewReader(s)
		status, err := r.ReadByte()
		if err != nil {
			return fmt.Errorf("stream to %s: %v", d, err)
		}
		if status == 0 {
			fmt.Println("ok")
		} else {
			n, err := binary.ReadUvarint(r)
			if err != nil {
				return err
			}
			text := make([]byte, n)
			if _, err := io.ReadFull(r, text); err != nil {
				return err
			}
			fmt.Println("remote error: " + string(text))
		}
		s.Close()
	}
	sess.close()
	return nil
}

// Puts the connection request in front of the first write.
type prefixed struct {
	net.Conn
	prefix []byte
}

func (p *prefixed) Write(b []byte) (int, error) {
	if p.prefix != nil {
		out := append(p.prefix, b...)
		p.prefix = nil
		if _, err := p.Conn.Write(out); err != nil {
			return 0, err
		}
		return len(b), nil
	}
	return p.Conn.Write(b)
}

// Moves MiB bytes over each of n streams of one loopback connection and
// prints the total in MB/s, from the first write until the server has read
// every byte (each stream's server side answers one byte once it has all).
func bench(protocol string, streams, mib int) error {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	go func() {
		conn, err := l.Accept()
		if err != nil {
			return
		}
		sess, err := newSession(protocol, conn, false)
		if err != nil {
			return
		}
		for {
			s, err := sess.accept()
			if err != nil {
				return
			}
			go func() {
				io.CopyN(io.Discard, s, int64(mib)<<20)
				s.Write([]byte{1})
				io.Copy(io.Discard, s)
				s.Close()
			}()
		}
	}()
	conn, err := net.Dial("tcp", l.Addr().String())
	if err != nil {
		return err
	}
	sess, err := newSession(protocol, conn, true)
	if err != nil {
		return err
	}
	start := time.Now()
	done := make(chan error, streams)
	for i := 0; i < streams; i++ {
		go func() {
			s, err := sess.open()
			if err != nil {
				done <- err
				return
			}
			buf := make([]byte, 32768)
			for sent := 0; sent < mib<<20; sent += len(buf) {
				if _, err := s.Write(buf); err != nil {
					done <- err
					return
				}
			}
			// Half-close is not in either library's stream: the reader counts
			// and answers.
			var answer [1]byte
			_, err = io.ReadFull(s, answer[:])
			done <- err
		}()
	}
	for i := 0; i < streams; i++ {
		if err := <-done; err != nil {
			return err
		}
	}
	secs := time.Since(start).Seconds()
	fmt.Printf("%.0f\n", float64(streams*mib<<20)/secs/1e6)
	sess.close()
	return nil
}

func main() {
	var err error
	switch {
	case len(os.Args) == 3 && os.Args[1] == "server":
		err = server(os.Args[2])
	case len(os.Args) == 5 && os.Args[1] == "bench":
		var streams, mib int
		fmt.Sscan(os.Args[3], &streams)
		fmt.Sscan(os.Args[4], &mib)
		err = bench(os.Args[2], streams, mib)
	case len(os.Args) == 4 && os.Args[1] == "client":
		err = client(os.Args[2], os.Args[3])
	case len(os.Args) >= 5 && os.Args[1] == "report":
		err = report(os.Args[2], os.Args[3], os.Args[4:])
	default:
		err = fmt.Errorf("usage: mux_peer server PROTOCOL | client PROTOCOL ADDR | report PROTOCOL ADDR HOST:PORT...")
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
