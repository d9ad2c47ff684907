# Records burst.out: eight messages reach the radio while the session is
# idle, and a `$$sync_msgs` runs while the tool's own fetching is still
# taking them.  Usage: record_burst.py TOOL WORKDIR (then copy WORKDIR/out).
import json, os, socket, subprocess, sys, time
shared="/work/shared/realtool"; tool=sys.argv[1]; work=sys.argv[2]
os.makedirs(work, exist_ok=True)
cfg=os.path.join(work,"cfg.json"); open(cfg,"w").write('{"name":"base","channels":[{"idx":0,"name":"Public"}]}')
link=os.path.join(work,"radio0")
radio=subprocess.Popen(["python3",shared+"/fake_radio.py","--config",cfg,"--link",link,"--quiet"],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL)
while not os.path.exists(link+".ctl"): time.sleep(0.05)
env=dict(os.environ,PYTHONUNBUFFERED="1")
cli=subprocess.Popen([tool,"-j","-s",link,"-b","115200"],stdin=subprocess.PIPE,stdout=open(os.path.join(work,"out"),"wb"),stderr=subprocess.DEVNULL,env=env)
time.sleep(3)
s=socket.socket(socket.AF_UNIX); s.connect(link+".ctl"); f=s.makefile("rwb")
for i in range(8):
    f.write((json.dumps({"op":"queue_channel","text":"b%d: burst %d"%(i,i),"channel_idx":0})+"\n").encode()); f.flush(); f.readline()
cli.stdin.write(b"$$sync_msgs\n"); cli.stdin.flush()
time.sleep(2)
cli.stdin.write(b"quit\n"); cli.stdin.flush(); cli.wait()
radio.terminate(); radio.wait()
